/*
 * Invents a stream of alerts and news for a fixed cast of stocks. Each call to next hands over an
 * alert held back by the call before, or else moves the clock, picks a kind and a stock, and
 * builds a new alert. Building one changes the stock's price, high, low, volume and break counts,
 * so later alerts for a symbol follow on from earlier ones. Time starts at the given value and
 * moves only by random gaps, independent of the system clock.
 */
#include "feed/generator.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace orvalen::feed {

namespace {

using core::NewsContext;
using core::NewsContextArticle;

// A fictional cast: names, numbers and stories are made up.
struct Profile {
  std::string_view symbol;
  std::string_view company;
  std::string_view sector;
  std::string_view industry;
  std::string_view country;
  std::int64_t float_shares;  // 0: unknown
  double short_percent;       // < 0: unknown
  double price;
  std::int64_t avg_volume;
  std::string_view headline;  // empty: no news
  // Needs at least one entry when headline is set, because make_news takes the first keyword for
  // its follow-up article.
  std::string_view keywords;  // comma separated
  // Copied into news_sentiment. Its sign also picks the wording of the follow-up headline.
  double sentiment;
  bool contract;
  // When set, the constructor draws one split date that the stock keeps for the whole run.
  bool reverse_split;
};

// The position of a row matters: Stock::profile stores it, article ids and providers are derived
// from it, and next favours the first seven rows. Keep the upper bound 27 in next equal to the
// last index. If the declared size were larger than the number of rows, the rest would be empty
// profiles without a compile error.
constexpr std::array<Profile, 28> kProfiles{{
    {"NVXA", "Novaxa Therapeutics Inc.", "Healthcare", "Biotechnology", "US", 18'400'000, 12.5,
     4.12, 2'300'000, "Novaxa Therapeutics reports positive Phase 2 topline data for NVX-201",
     "phase 2,topline,positive", 0.72, false, false},
    {"BRLT", "Brightline Robotics Corp.", "Technology", "Industrial Automation", "US", 9'200'000,
     6.1, 5.87, 1'100'000, "Brightline Robotics wins $48M warehouse automation contract",
     "contract,award", 0.64, true, false},
    {"HZNQ", "Horizon Quantum Holdings", "Technology", "Computer Hardware", "KY", 31'000'000, 3.2,
     2.36, 6'400'000, "", "", 0, false, false},
    {"MRDX", "Meridex Pharmaceuticals Ltd.", "Healthcare", "Drug Manufacturers", "IL", 7'800'000,
     2.4, 3.41, 850'000, "Meridex receives FDA clearance for MDX-7 inhaler", "fda,clearance", 0.81,
     false, false},
    {"TKSN", "Tekson Mobility Ltd.", "Consumer Cyclical", "Auto Parts", "CN", 4'100'000, -1, 6.2,
     420'000, "", "", 0, false, true},
    {"QRVL", "Quarvel Energy Inc.", "Energy", "Oil & Gas E&P", "CA", 52'000'000, 8.9, 1.18,
     9'800'000, "", "", 0, false, false},
    {"SLNX", "Solenix Power Systems", "Industrials", "Electrical Equipment", "US", 14'600'000, 21.3,
     8.44, 1'900'000, "Solenix Power Systems enters merger agreement with Arcway Grid",
     "merger,agreement", 0.55, false, false},
    {"VYRA", "Vyra Health Technologies", "Healthcare", "Health Information Services", "US",
     26'500'000, 4.4, 0.87, 12'000'000, "", "", 0, false, true},
    {"OPLN", "Opaline Biosciences", "Healthcare", "Biotechnology", "GB", 11'300'000, 9.7, 2.95,
     1'400'000, "Opaline Biosciences announces $15M registered direct offering",
     "offering,dilution", -0.61, false, false},
    {"KRNA", "Kairna Semiconductor", "Technology", "Semiconductors", "SG", 42'000'000, 2.1, 12.73,
     3'100'000, "", "", 0, false, false},
    {"DWNY", "Downey Aerial Logistics", "Industrials", "Airports & Air Services", "US", 6'700'000,
     15.8, 3.08, 760'000, "Downey Aerial awarded FAA drone delivery waiver", "faa,approval", 0.58,
     false, false},
    {"FNTQ", "Fintaq Payments Group", "Financial Services", "Credit Services", "HK", 19'900'000, -1,
     1.92, 2'700'000, "", "", 0, false, false},
    {"GLVR", "Glover Minerals Corp.", "Basic Materials", "Gold", "CA", 88'000'000, 1.3, 0.64,
     15'000'000, "", "", 0, false, false},
    {"PXLA", "Pixela Interactive", "Communication Services", "Electronic Gaming", "JP", 5'200'000,
     7.6, 9.15, 540'000, "Pixela Interactive signs publishing deal with major console maker",
     "deal,partnership", 0.47, true, false},
    {"CRBN", "Carbonix Materials Inc.", "Basic Materials", "Specialty Chemicals", "US", 23'800'000,
     11.2, 2.49, 3'600'000, "", "", 0, false, false},
    {"AQTX", "Aquatex Water Solutions", "Utilities", "Utilities - Regulated Water", "NL", 8'900'000,
     3.9, 6.71, 610'000, "", "", 0, false, false},
    {"MEDL", "Medalon Diagnostics", "Healthcare", "Diagnostics & Research", "US", 3'600'000, 18.4,
     1.57, 2'200'000, "Medalon Diagnostics regains Nasdaq compliance", "compliance,nasdaq", 0.33,
     false, true},
    {"ZEPH", "Zephyra Wind AG", "Utilities", "Renewable Utilities", "DE", 37'000'000, 2.7, 4.03,
     1'800'000, "", "", 0, false, false},
    {"ONYX", "Onyxa Cyber Defense", "Technology", "Software - Infrastructure", "IL", 15'100'000,
     5.5, 7.36, 1'300'000, "Onyxa Cyber Defense lands Department of Defense pilot",
     "contract,defense", 0.69, true, false},
    {"LUMQ", "Lumiq Display Corp.", "Technology", "Electronic Components", "CN", 12'400'000, -1,
     0.93, 8'700'000, "", "", 0, false, false},
    {"BIOV", "Biovance Labs Inc.", "Healthcare", "Biotechnology", "US", 28'700'000, 13.6, 1.26,
     5'500'000, "Biovance Labs halts trial after safety review", "trial,halt", -0.78, false, false},
    {"TRVX", "Travex Holdings", "Consumer Cyclical", "Travel Services", "AU", 17'200'000, 4.8, 3.77,
     940'000, "", "", 0, false, false},
    {"HVRN", "Helvara Nuclear Technologies", "Energy", "Uranium", "US", 9'800'000, 24.1, 14.82,
     4'200'000, "Helvara Nuclear selected for DOE microreactor program", "doe,selection", 0.76,
     true, false},
    {"RDGE", "Ridgeway Bancorp", "Financial Services", "Banks - Regional", "US", 46'000'000, 1.1,
     11.38, 380'000, "", "", 0, false, false},
    {"SPRK", "Sparkline AI Inc.", "Technology", "Software - Application", "US", 2'900'000, 9.3,
     5.44, 3'900'000, "Sparkline AI launches enterprise agent platform", "launch,ai", 0.52, false,
     false},
    {"NRVF", "Nerova Foods Group", "Consumer Defensive", "Packaged Foods", "SG", 0, -1, 2.18,
     290'000, "", "", 0, false, false},
    {"CLVM", "Cleavon Medical Devices", "Healthcare", "Medical Devices", "CA", 6'300'000, 6.8, 0.58,
     6'100'000, "", "", 0, false, true},
    {"ATMS", "Atmos Space Systems", "Industrials", "Aerospace & Defense", "US", 33'500'000, 16.9,
     6.95, 7'300'000, "Atmos Space Systems completes second orbital test flight",
     "launch,milestone", 0.61, false, false},
}};

constexpr std::array<std::string_view, 6> kProviders{
    "Wirepoint", "Issuer Desk", "Tape Bulletin", "Ledger News", "Newsline", "Market Courier"};

// Parts are not trimmed, so "phase 2,topline" gives "phase 2" and "topline". Empty text gives no
// parts, and a comma at the very end adds no empty one.
std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const auto comma = text.find(',');
    parts.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return parts;
}

double cents(double price) {
  const double scale = price < 1 ? 10000 : 100;
  return std::round(price * scale) / scale;
}
double round_to(double v, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

UtcTime plus_seconds(UtcTime t, std::int64_t seconds) { return {t.seconds + seconds, t.nanos}; }
// Rounds down to the whole minute for times from the epoch on: 125 seconds gives 120.
UtcTime minute_of(UtcTime t) { return {t.seconds - t.seconds % 60, 0}; }

TradingSession session_at(UtcTime t) {
  // US Eastern in winter: pre-market 04:00, regular 09:30 to 16:00, after hours to 20:00.
  const std::int64_t minute = ((t.seconds % 86400) + 86400) % 86400 / 60;
  // The bounds are minutes of the UTC day, with the start included and the end left out. A time
  // 52,200 seconds into the day is minute 870, which is 14 * 60 + 30, so it is the first minute of
  // the regular session.
  if (minute >= 9 * 60 && minute < 14 * 60 + 30) return TradingSession::Premarket;
  if (minute >= 14 * 60 + 30 && minute < 21 * 60) return TradingSession::Regular;
  if (minute >= 21 * 60) return TradingSession::Afterhours;
  return TradingSession::Unknown;
}

}  // namespace

// Makes one stock per profile in table order, so an index into stocks_ is also an index into
// kProfiles. Open, high and low all start at the profile price.
AlertGenerator::AlertGenerator(std::uint64_t seed, UtcTime start) : random_(seed), clock_(start) {
  for (std::size_t i = 0; i < kProfiles.size(); ++i) {
    const double price = kProfiles[i].price;
    const double gap = uniform(-0.04, 0.25);
    // The close is worked back from the price and the gap, so the three agree. A price of 5.00
    // with a gap of 0.25 gives a close of 4.00, and make_alert later computes 25 percent from
    // those two prices.
    const double close = cents(price / (1 + gap));
    stocks_.push_back(Stock{.profile = i,
                            .price = price,
                            .previous_close = close,
                            .session_open = price,
                            .high = price,
                            .low = price});
    if (kProfiles[i].reverse_split) {
      // Whole days are counted first and then multiplied back, which puts the date at midnight
      // UTC, 20 to 200 days before the start day.
      stocks_.back().reverse_split = UtcTime{(start.seconds / 86400 - integer(20, 200)) * 86400, 0};
    }
  }
  kinds_ = {AlertType::HodBreak,     AlertType::LodBreak,       AlertType::VolumeAcceleration,
            AlertType::TopReversal,  AlertType::BottomReversal, AlertType::Squeeze,
            AlertType::MicroSqueeze, AlertType::OpenMomentum};
}

// The draws share random_, so adding, removing or moving one changes the values that come after it
// for the same seed.
double AlertGenerator::uniform(double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(random_);
}
std::int64_t AlertGenerator::integer(std::int64_t lo, std::int64_t hi) {
  return std::uniform_int_distribution<std::int64_t>(lo, hi)(random_);
}
bool AlertGenerator::chance(double p) { return uniform(0, 1) < p; }

FeedItem AlertGenerator::next() {
  // The held alert goes out before the clock is touched, so it carries the same time as the news
  // sent just ahead of it.
  if (pending_) {
    FeedItem item = std::move(*pending_);
    pending_.reset();
    return item;
  }
  // Alerts come in bursts: a gap of a fraction of a second up to a few seconds.
  const double gap = std::min(6.0, std::exponential_distribution<double>(0.8)(random_) + 0.15);
  // The gap is cut to whole milliseconds. A gap of 1.2345 s becomes 1,234,000,000 ns; with the
  // clock at 900,000,000 ns the sum of the parts is 1,134,000,000, so seconds grow by 1 + 1 and
  // 134,000,000 ns remain.
  const auto gap_ns = static_cast<std::int64_t>(gap * 1e3) * 1'000'000;
  std::int64_t nanos = clock_.nanos + gap_ns % 1'000'000'000;
  clock_.seconds += gap_ns / 1'000'000'000 + nanos / 1'000'000'000;
  clock_.nanos = static_cast<std::uint32_t>(nanos % 1'000'000'000);

  // The kinds are dealt like a deck: each comes up once per round, then the deck is shuffled
  // again. Two alerts of the same kind in a row are possible only across the end of a round.
  if (kind_index_ % kinds_.size() == 0) std::shuffle(kinds_.begin(), kinds_.end(), random_);
  const AlertType kind = kinds_[kind_index_++ % kinds_.size()];
  // A few names run hot and raise most alerts.
  const std::size_t index = chance(0.45) ? static_cast<std::size_t>(integer(0, 6))
                                         : static_cast<std::size_t>(integer(0, 27));
  // The first seven stocks get 0.45 directly plus a quarter of the other 0.55, about 59 percent of
  // all alerts. It is a reference, so the changes made by make_alert stay with the stock.
  Stock& stock = stocks_[index];
  EvaluatedAlert alert = make_alert(stock, kind);

  // Breaking news reaches the screen just before the first alert it explains, and
  // again once in a while.
  const Profile& profile = kProfiles[stock.profile];
  // A stock's first alert is preceded by news if it has a headline; later ones have an 8 percent
  // chance. make_alert has to run before make_news because it sets the news_time that the article
  // uses.
  if (!profile.headline.empty() && (!stock.news_sent || chance(0.08))) {
    stock.news_sent = true;
    pending_ = FeedItem(std::move(alert));
    return FeedItem(core::ServerMessage(make_news(stock)));
  }
  return FeedItem(std::move(alert));
}

// Expects a stock whose profile has a headline and keywords; next checks the headline before
// calling.
NewsContext AlertGenerator::make_news(const Stock& stock) {
  const Profile& p = kProfiles[stock.profile];
  NewsContext news;
  news.symbol = std::string(p.symbol);
  news.timestamp = clock_;
  news.has_breaking_news = true;
  news.lookback_minutes = 60;
  news.keywords = split(p.keywords);
  news.news_sentiment = static_cast<float>(p.sentiment);
  NewsContextArticle article;
  article.provider = std::string(kProviders[stock.profile % kProviders.size()]);
  // The id depends only on the profile, so repeated news for a stock names the same article. Row 1
  // gives 48,000,000 + 7,919 = 48,007,919, and its follow-up takes the next number.
  article.article_id = fmt::format("{}-{}", p.symbol, 48'000'000 + stock.profile * 7919);
  article.headline = std::string(p.headline);
  // The same time goes into latest_news_ts of the stock's alerts, so the article and the alerts
  // agree.
  article.article_time = stock.news_time.value_or(clock_);
  article.matched_keywords = news.keywords;
  news.articles.push_back(std::move(article));
  // Half of the news records get a second article, dated 1 to 15 minutes before the clock and from
  // a provider two places further on in the list.
  if (chance(0.5)) {
    NewsContextArticle follow_up;
    follow_up.provider = std::string(kProviders[(stock.profile + 2) % kProviders.size()]);
    follow_up.article_id = fmt::format("{}-{}", p.symbol, 48'000'001 + stock.profile * 7919);
    follow_up.headline = fmt::format("{} shares active after {}", p.symbol,
                                     p.sentiment >= 0 ? "upbeat update" : "company update");
    follow_up.article_time = plus_seconds(clock_, -integer(60, 900));
    follow_up.matched_keywords = {news.keywords.front()};
    news.articles.push_back(std::move(follow_up));
  }
  return news;
}

// Works in a fixed order: move the price, update the day's range and volume, fill the part that
// depends on the kind, then derive the enrichment and the verdict. The later parts read what the
// earlier ones left in |s|.
EvaluatedAlert AlertGenerator::make_alert(Stock& s, AlertType kind) {
  const Profile& p = kProfiles[s.profile];
  // Drawn once, 2 to 40 minutes before the stock's first alert, and then kept, so later alerts
  // point to the same story.
  if (!s.news_time && !p.headline.empty()) s.news_time = plus_seconds(clock_, -integer(120, 2400));

  // The price moves the way the alert says it did.
  const bool up = kind == AlertType::HodBreak || kind == AlertType::BottomReversal ||
                  kind == AlertType::OpenMomentum ||
                  (kind != AlertType::LodBreak && kind != AlertType::TopReversal && chance(0.6));
  // The sign comes from the kind: highs, bottom reversals and opening momentum rise, lows and top
  // reversals fall, and the rest rise with a chance of 0.6.
  double step = uniform(0.003, 0.04) * (up ? 1 : -1);
  s.price = cents(std::max(0.05, s.price * (1 + step)));
  // Both are saved before the range is widened below, since the break cases measure how far the
  // price went past the old limit.
  const double previous_high = s.high;
  const double previous_low = s.low;
  // A random step may not reach the limit that the alert says was broken, so the price is pushed
  // past it. With a high of 5.00, a price of 4.80 becomes 5.00 * 1.01 + 0.01 = 5.06.
  if (kind == AlertType::HodBreak && s.price <= s.high) s.price = cents(s.high * 1.01 + 0.01);
  if (kind == AlertType::LodBreak && s.price >= s.low) s.price = cents(s.low * 0.99 - 0.01);
  if (s.price <= 0) s.price = 0.05;
  s.high = std::max(s.high, s.price);
  s.low = std::min(s.low, s.price);

  const std::int64_t volume = integer(40'000, 600'000) * (p.avg_volume > 5'000'000 ? 4 : 1);
  // The day's volume only grows, by 3 to 12 times the drawn amount per alert. Stocks averaging
  // more than 5,000,000 shares draw four times as much.
  s.day_volume += volume * integer(3, 12);

  EvaluatedAlert a;
  EnrichedAlert& e = a.enriched;
  AlertCore& c = e.alert;
  c.symbol = std::string(p.symbol);
  c.timestamp = clock_;
  c.alert_type = kind;
  c.price = s.price;
  c.volume = s.day_volume;
  c.volume_ratio = round_to(uniform(1.2, 9.5), 2);
  c.session = session_at(clock_);
  c.data_source = chance(0.8) ? std::optional<std::string>("tapeline") : std::nullopt;
  const UtcTime bar = minute_of(clock_);

  switch (kind) {
    case AlertType::HodBreak: {
      // Counts HodBreak alerts only; a new high reached through another kind does not add to it.
      // The reversal and opening momentum cases report this same count.
      ++s.hod_breaks;
      if (!s.first_hod_break) s.first_hod_break = plus_seconds(clock_, -integer(90, 1500));
      HodBreak d;
      d.previous_hod = cents(previous_high);
      // Measured against the old high: from 5.00 to 5.10 is 0.10 / 5.00 * 100 = 2 percent.
      d.percent_above_hod = round_to((s.price - previous_high) / previous_high * 100, 2);
      d.break_count = s.hod_breaks;
      d.bar_timestamp = bar;
      // The first break leaves this unset. From the second on, it holds the time drawn at the
      // first.
      if (s.hod_breaks >= 2) d.first_break_ts = s.first_hod_break;
      if (chance(0.7)) d.acceleration_ratio = round_to(uniform(1.5, 6.5), 2);
      c.details = d;
      break;
    }
    case AlertType::LodBreak: {
      ++s.lod_breaks;
      if (!s.first_lod_break) s.first_lod_break = plus_seconds(clock_, -integer(90, 1500));
      LodBreak d;
      d.previous_lod = cents(previous_low);
      d.percent_below_lod = round_to((previous_low - s.price) / previous_low * 100, 2);
      d.break_count = s.lod_breaks;
      d.bar_timestamp = bar;
      // Mirrors the high side: set only once the stock has had an earlier LodBreak alert.
      if (s.lod_breaks >= 2) d.first_break_ts = s.first_lod_break;
      c.details = d;
      break;
    }
    case AlertType::VolumeAcceleration: {
      VolumeAcceleration d;
      d.acceleration_ratio = round_to(uniform(2.0, 12.0), 2);
      d.early_volume_avg = integer(5'000, 80'000);
      // The averages, the ratio and the total are tied together. An early average of 10,000 with a
      // ratio of 2.5 gives 25,000, and a window of 300 seconds is five minutes, so the total is
      // 125,000.
      d.recent_volume_avg = static_cast<std::int64_t>(d.early_volume_avg * d.acceleration_ratio);
      d.window_seconds = static_cast<std::uint32_t>(pick<std::int64_t>({60, 120, 300}));
      d.recent_volume_total = d.recent_volume_avg * (d.window_seconds / 60);
      // Scales the step that moved the price, so the sign of the change agrees with the direction
      // chosen above.
      if (chance(0.85)) d.price_change_pct = round_to(step * 100 * uniform(1, 3), 2);
      d.bar_timestamp = bar;
      c.details = d;
      break;
    }
    case AlertType::TopReversal: {
      TopReversal d;
      d.tier = pick<std::string>({"strong", "moderate", "early"});
      d.gain_from_recent_low_pct = round_to(uniform(15, 85), 1);
      d.hod = cents(s.high);
      d.hod_breaks = s.hod_breaks;
      std::vector<std::string> all{"rsi_divergence", "volume_climax", "shooting_star",
                                   "vwap_rejection", "lower_high"};
      std::shuffle(all.begin(), all.end(), random_);
      // Taking the front of a shuffled list gives one to four different signals out of five.
      d.signals.assign(all.begin(), all.begin() + integer(1, 4));
      if (chance(0.8)) d.rsi = round_to(uniform(68, 91), 1);
      d.message = fmt::format("Top reversal after {:.0f}% run, {} signals",
                              d.gain_from_recent_low_pct, d.signals.size());
      c.details = d;
      break;
    }
    case AlertType::BottomReversal: {
      BottomReversal d;
      d.tier = pick<std::string>({"strong", "moderate", "early"});
      d.decline_from_recent_high_pct = round_to(uniform(10, 45), 1);
      d.lod = cents(s.low);
      d.lod_breaks = s.lod_breaks;
      std::vector<std::string> all{"rsi_oversold", "hammer", "volume_capitulation", "vwap_reclaim",
                                   "higher_low"};
      std::shuffle(all.begin(), all.end(), random_);
      d.signals.assign(all.begin(), all.begin() + integer(1, 4));
      if (chance(0.8)) d.rsi = round_to(uniform(14, 32), 1);
      d.message = fmt::format("Bottom reversal after {:.0f}% drop", d.decline_from_recent_high_pct);
      c.details = d;
      break;
    }
    case AlertType::Squeeze:
    case AlertType::MicroSqueeze: {
      Squeeze d;
      d.apex_bars = static_cast<std::uint32_t>(integer(2, 14));
      d.apex_price = cents(s.price * (1 + uniform(-0.015, 0.03)));
      d.high_slope = round_to(-uniform(0.001, 0.02), 4);
      d.low_slope = round_to(uniform(0.001, 0.02), 4);
      d.spread_pct = round_to(uniform(0.4, 4.5), 2);
      d.vwap = cents(s.price * (1 + uniform(-0.03, 0.02)));
      // Computed from the rounded prices that are sent: an apex of 5.10 over a vwap of 5.00 gives
      // 2 percent.
      d.apex_vs_vwap_pct = round_to((d.apex_price - d.vwap) / d.vwap * 100, 2);
      d.candles_analyzed = static_cast<std::uint64_t>(integer(20, 60));
      d.shape = pick<std::string>(
          {"symmetrical triangle", "ascending triangle", "pennant", "falling wedge"});
      d.message = fmt::format("{} tightening, apex in {} bars", d.shape, d.apex_bars);
      d.bar_timestamp = bar;
      if (kind == AlertType::Squeeze) {
        c.details = d;
      } else {
        // Filled by position, so the values must follow the member order of MicroSqueeze. Swapping
        // two neighbours of the same type would still compile and send wrong values.
        MicroSqueeze m{d.apex_bars,
                       d.apex_price,
                       d.high_slope,
                       d.low_slope,
                       d.spread_pct,
                       d.vwap,
                       d.apex_vs_vwap_pct,
                       d.candles_analyzed,
                       d.shape,
                       "micro " + d.message,
                       d.bar_timestamp,
                       round_to(uniform(0.7, 0.99), 3),
                       round_to(uniform(0.7, 0.99), 3),
                       round_to(uniform(8'000, 90'000), 0)};
        c.details = m;
      }
      break;
    }
    case AlertType::OpenMomentum: {
      OpenMomentum d;
      d.orb_high = cents(s.session_open * (1 + uniform(0.01, 0.05)));
      d.orb_low = cents(s.session_open * (1 - uniform(0.01, 0.05)));
      d.orb_range = cents(d.orb_high - d.orb_low);
      // The price has to end above the opening range. With orb_high at 5.20, a lower price becomes
      // 5.20 * 1.01 + 0.01, rounded to 5.26, and breakout_pct is then 1.15.
      if (s.price <= d.orb_high) s.price = cents(d.orb_high * 1.01 + 0.01);
      // c.price was filled before the price could be lifted here, so it is set again, and the high
      // is widened to match.
      c.price = s.price;
      s.high = std::max(s.high, s.price);
      d.breakout_pct = round_to((s.price - d.orb_high) / d.orb_high * 100, 2);
      d.hod_breaks = s.hod_breaks;
      d.minutes_since_open = static_cast<std::uint32_t>(integer(1, 30));
      d.volume_ratio = c.volume_ratio;
      d.message =
          fmt::format("Opening range breakout {:.1f}% above ${:.2f}", d.breakout_pct, d.orb_high);
      c.details = d;
      break;
    }
  }

  const double tier_roll = uniform(0, 1);
  // Gives 20 percent A, 35 percent B and 45 percent C. The tier then steers the recommendation,
  // confidence and points below.
  e.quality_tier = tier_roll < 0.2    ? QualityTier::A
                   : tier_roll < 0.55 ? QualityTier::B
                                      : QualityTier::C;
  e.company_name = std::string(p.company);
  e.industry = std::string(p.industry);
  e.sector = std::string(p.sector);
  e.avg_volume = p.avg_volume;
  e.previous_close = s.previous_close;
  // Uses the session open, not the current price, so a stock's gap stays the same through the run.
  e.gap_percent = round_to((s.session_open - s.previous_close) / s.previous_close * 100, 2);
  e.session_open = s.session_open;
  // The marker values for unknown, below 0 here and 0 for the float, leave the optionals unset.
  // Without a known float there is no market cap either.
  if (p.short_percent >= 0) e.short_percent = p.short_percent;
  if (p.float_shares > 0) {
    e.float_shares = p.float_shares;
    // Follows the moved price: 10,000,000 shares at 5.00 give 10,000,000 * 1.6 * 5.00 =
    // 80,000,000.
    e.market_cap = std::round(p.float_shares * 1.6 * s.price);
  }
  e.country = std::string(p.country);
  // Read after the switch, so it includes a high raised by the opening momentum case.
  e.true_hod = cents(s.high);
  e.watchlist_source = pick<std::string>({"gappers", "momentum", "low_float", "news"});
  e.reverse_split_date = s.reverse_split;
  e.is_etf = false;
  if (chance(0.6)) e.shortable_indicator = round_to(uniform(0, 3), 1);
  if (chance(0.6)) e.shortable_shares = integer(0, 400) * 1000;
  e.dollar_volume = std::round(s.price * static_cast<double>(s.day_volume));
  if (!p.headline.empty()) {
    e.has_breaking_news = true;
    e.breaking_news_keywords = split(p.keywords);
    e.news_sentiment = static_cast<float>(p.sentiment);
    e.latest_news_ts = s.news_time;
    e.news_headline = std::string(p.headline);
    e.is_contract_news = p.contract;
  } else {
    e.has_breaking_news = false;
  }
  e.subscription_type = pick<std::string>({"premium", "standard"});

  // The ranges of neighbouring tiers overlap: a confidence of 0.78 can be A or B, and 5 points can
  // be B or C. The tier can therefore not be told from the score alone.
  switch (e.quality_tier) {
    case QualityTier::A:
      a.recommendation = chance(0.85) ? TradeRecommendation::Take : TradeRecommendation::Caution;
      a.confidence_score = round_to(uniform(0.75, 0.96), 2);
      a.total_points = static_cast<std::int32_t>(integer(8, 12));
      break;
    case QualityTier::B:
      a.recommendation = chance(0.6) ? TradeRecommendation::Caution : TradeRecommendation::Take;
      a.confidence_score = round_to(uniform(0.55, 0.8), 2);
      a.total_points = static_cast<std::int32_t>(integer(5, 9));
      break;
    case QualityTier::C:
      a.recommendation = chance(0.7) ? TradeRecommendation::Pass : TradeRecommendation::Caution;
      a.confidence_score = round_to(uniform(0.3, 0.6), 2);
      a.total_points = static_cast<std::int32_t>(integer(1, 5));
      break;
  }
  // The win rate and its sample size are set together or not at all.
  if (chance(0.75)) {
    a.historical_win_rate = round_to(uniform(0.38, 0.74), 3);
    a.sample_size = static_cast<std::int32_t>(integer(20, 420));
  }
  std::vector<std::string> reasons{
      fmt::format("Volume {:.1f}x average", c.volume_ratio),
      p.float_shares > 0 && p.float_shares < 10'000'000 ? "Low float under 10M" : "Float above 10M",
      e.has_breaking_news.value_or(false) ? "Fresh catalyst in the news" : "No news catalyst",
      c.session == TradingSession::Regular ? "Regular session liquidity"
                                           : "Thin extended-hours book",
  };
  // Keeps the first one to four entries, so the volume reason is always there and the session
  // reason appears only with all four. The upper bound must not exceed the list above, or resize
  // would add empty strings.
  reasons.resize(static_cast<std::size_t>(integer(1, 4)));
  a.reasoning = std::move(reasons);
  a.evaluation_latency_us = static_cast<std::uint64_t>(integer(300, 4200));
  return a;
}

}  // namespace orvalen::feed
