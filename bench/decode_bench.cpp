// Decoding of the services' envelopes and of broker bodies, and row derivation.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "messages/alert_row.h"
#include "messages/server_message.h"
#include "types/evaluated_alert.h"

namespace {

using orvalen::EvaluatedAlert;
using orvalen::EvaluatedAlertReader;
using orvalen::core::AlertRow;
using orvalen::core::ServerMessageDecoder;

// An alert row as a service sends it, every key present.
const std::string kRow = R"json({"timestamp":"2025-03-14T13:05:09.250-04:00",
"bar_timestamp":"2025-03-14T13:05:00-04:00","symbol":"ABCD","alert_type":"hod_break",
"alert_type_code":"H","alert_type_display":"HOD Break","price":4.23,"move_amount":0.13,
"move_percent":3.17,"volume":1523400,"volume_display":"1.5M","volume_ratio":4.8,"tier":"A",
"tier_display":"A","details":"Lvl: $4.10","country":"US","float_display":"15.2M(12%)",
"float_shares":15200000,"short_percent":12.5,"reverse_split_date":null,
"market_cap_display":"$64M","company_name":"Abcd Therapeutics Holdings Incorporated",
"sector":"Healthcare","industry":"Biotechnology","data_source":"polygon",
"recommendation":"TAKE","confidence_score":0.82,"historical_win_rate":0.61,"sample_size":148,
"reasoning":["Strong volume surge above average","Clean break of the high of day",
"Low float with elevated short interest"],"reversal_signals":[],
"breaking_news_keywords":["fda","approval"],"has_breaking_news":true,"news_sentiment":0.75,
"latest_news_ts":"2025-03-14T12:58:31+00:00",
"news_headline":"Abcd Therapeutics receives FDA approval for its lead candidate",
"subscription_type":"premium","break_count":3,"acceleration_ratio":2.4,"break_velocity":1.5,
"move_from_close":12.3})json";

// Both envelopes wrap the same row bytes and differ only in key order. Here the type comes first,
// so a front-to-back reader knows the kind of message before it meets the data. The string is
// built at startup from kRow, which must stay defined above it in this file, since globals of one
// file are constructed from top to bottom.
const std::string kAlertEnvelope = R"({"type":"Alert","data":)" + kRow + "}";
// The harder order: the whole row goes by before the type is seen, so a decoder has to come back
// to the data or hold on to it. Comparing this with the type-first run shows what that costs.
const std::string kAlertEnvelopeDataFirst = R"({"data":)" + kRow + R"(,"type":"Alert"})";

// Three articles, the last with an empty keyword list, so nested objects and both filled and empty
// arrays are covered.
const std::string kNewsEnvelope = R"json({"type":"NewsContext","data":{"symbol":"ABCD",
"timestamp":"2025-03-14T13:05:09-04:00","has_breaking_news":true,"articles":[
{"provider":"benzinga","article_id":"bz-40211873","headline":"Abcd Therapeutics receives FDA approval for its lead candidate","article_time":"2025-03-14T12:58:31Z","matched_keywords":["fda","approval"]},
{"provider":"globenewswire","article_id":"gnw-9981","headline":"Abcd Therapeutics announces pricing of public offering","article_time":"2025-03-14T11:02:00Z","matched_keywords":["offering"]},
{"provider":"benzinga","article_id":"bz-40211001","headline":"Abcd shares halted pending news","article_time":"2025-03-14T12:45:10Z","matched_keywords":[]}],
"lookback_minutes":60,"keywords":["fda","approval","offering"],"news_sentiment":0.42}})json";

// A broker body: the 42 keys of an evaluated alert with HOD-break details.
const std::string kEvaluatedBody = R"json({"recommendation":"TAKE","confidence_score":0.82,
"total_points":14,"historical_win_rate":0.61,"sample_size":148,
"reasoning":["Strong volume surge above average","Clean break of the high of day",
"Low float with elevated short interest"],"evaluation_latency_us":1250,"quality_tier":"A",
"company_name":"Abcd Therapeutics Holdings Incorporated","industry":"Biotechnology",
"sector":"Healthcare","avg_volume":310000,"gap_percent":18.4,"previous_close":3.77,
"session_open":3.95,"short_percent":12.5,"market_cap":64000000,"country":"US",
"float_shares":15200000,"true_hod":4.25,"watchlist_source":"gappers",
"reverse_split_date":null,"is_etf":false,"shortable_indicator":1.0,"shortable_shares":250000,
"dollar_volume":6443982.0,"has_breaking_news":true,"breaking_news_keywords":["fda","approval"],
"news_sentiment":0.75,"latest_news_ts":"2025-03-14T12:58:31.5Z",
"news_headline":"Abcd Therapeutics receives FDA approval for its lead candidate",
"is_contract_news":false,"subscription_type":"premium","symbol":"ABCD",
"timestamp":"2025-03-14T17:05:09.25Z","alert_type":"hod_break","price":4.23,"volume":1523400,
"volume_ratio":4.8,"session":"regular","details":{"type":"hod_break","previous_hod":4.1,
"percent_above_hod":3.17,"break_count":3,"bar_timestamp":"2025-03-14T17:05:00Z",
"first_break_ts":"2025-03-14T17:02:09Z","acceleration_ratio":2.4},"data_source":"polygon"})json";

// Shared loop for the envelope benchmarks. The decoder is made once outside the timed loop, so its
// construction is not measured and every pass goes through the same object.
void decode(benchmark::State& state, const std::string& text) {
  ServerMessageDecoder decoder;
  for (auto _ : state) {
    // The result lives for one pass only, so destroying the decoded message counts towards the
    // time as well as building it.
    auto message = decoder.decode(text);
    if (!message) state.SkipWithError(message.error().c_str());
    // Without this the compiler could see that the message is never used and drop part of the work
    // being measured.
    benchmark::DoNotOptimize(message);
  }
  // The library divides this total by the elapsed time to give bytes per second. The Ping text is
  // 15 bytes long, so 1000 passes count as 15000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_DecodeAlertEnvelope(benchmark::State& state) { decode(state, kAlertEnvelope); }
// To be read beside BM_DecodeAlertEnvelope: the two texts have the same length, so times and byte
// rates compare directly.
void BM_DecodeAlertEnvelopeDataFirst(benchmark::State& state) {
  decode(state, kAlertEnvelopeDataFirst);
}
void BM_DecodeNewsContextEnvelope(benchmark::State& state) { decode(state, kNewsEnvelope); }
// The smallest message, with no data key, which leaves mostly the fixed cost per call. The
// temporary string made from the literal lives until decode returns, so the reference stays valid
// for the whole loop.
void BM_DecodePing(benchmark::State& state) { decode(state, R"({"type":"Ping"})"); }

// Reads a bare broker body, with no type and data envelope around it. The baselines named
// EvaluatedAlert parse this same text, so their figures can be set against this one.
void BM_ReadEvaluatedAlert(benchmark::State& state) {
  EvaluatedAlertReader reader;
  for (auto _ : state) {
    auto alert = reader.read(kEvaluatedBody);
    if (!alert) state.SkipWithError(alert.error().c_str());
    benchmark::DoNotOptimize(alert);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEvaluatedBody.size()));
  // One body per pass, so the item rate is alerts per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Baselines on the same bytes. simdjson's DOM parse builds its tape and maps nothing:
// the practical limit for any typed reader on top of it.
void dom_parse(benchmark::State& state, const std::string& text) {
  // Kept across passes because a simdjson parser reuses its buffers once they have grown; a new
  // one per pass would measure allocation too.
  simdjson::dom::parser parser;
  // simdjson reads a little past the end of its input and needs spare bytes there. The padded copy
  // is made once, before timing starts, so copying is not part of the result.
  simdjson::padded_string padded(text);
  for (auto _ : state) {
    // The document points into the parser's own memory and is valid only until the next parse, so
    // it must not be kept beyond this pass.
    auto doc = parser.parse(padded);
    if (doc.error()) state.SkipWithError("simdjson DOM parse failed");
    benchmark::DoNotOptimize(doc);
  }
  // Counts the JSON text without its padding, as the typed readers do, so the rates stay
  // comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
void BM_Baseline_SimdjsonDom_EvaluatedAlert(benchmark::State& state) {
  dom_parse(state, kEvaluatedBody);
}
void BM_Baseline_SimdjsonDom_AlertEnvelope(benchmark::State& state) {
  dom_parse(state, kAlertEnvelope);
}

// What a typical program does: nlohmann::json parse, then every field taken out.
template <class T>
std::optional<T> opt(const nlohmann::json& j, const char* key) {
  // A single lookup serves both tests below. An absent key and an explicit null both give nullopt,
  // while a value of the wrong type makes get throw. For example "sample_size":148 gives 148, and
  // a body without that key gives nullopt.
  auto it = j.find(key);
  // The end test has to come first, because the end iterator must not be dereferenced.
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

// Parses into a full JSON tree on every pass and then copies the values out. Required keys go
// through at, which throws when a key is missing; optional ones go through opt, which accepts a
// missing key or null.
void BM_Baseline_Nlohmann_EvaluatedAlert(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(kEvaluatedBody);
    // A fresh object per pass, so its strings and vectors are allocated and freed each time, as
    // they would be for a newly received alert.
    EvaluatedAlert a;
    a.confidence_score = j.at("confidence_score").get<double>();
    a.total_points = j.at("total_points").get<std::int32_t>();
    a.historical_win_rate = opt<double>(j, "historical_win_rate");
    a.sample_size = opt<std::int32_t>(j, "sample_size");
    a.reasoning = j.at("reasoning").get<std::vector<std::string>>();
    a.evaluation_latency_us = j.at("evaluation_latency_us").get<std::uint64_t>();
    auto& e = a.enriched;
    auto tier = j.at("quality_tier").get<std::string>();
    // Only "A" is told apart and any other text becomes C. That is enough for this fixed body,
    // whose tier is "A".
    e.quality_tier = tier == "A" ? orvalen::QualityTier::A : orvalen::QualityTier::C;
    e.company_name = opt<std::string>(j, "company_name");
    e.industry = opt<std::string>(j, "industry");
    e.sector = opt<std::string>(j, "sector");
    e.avg_volume = opt<std::int64_t>(j, "avg_volume");
    e.gap_percent = opt<double>(j, "gap_percent");
    e.previous_close = opt<double>(j, "previous_close");
    e.session_open = opt<double>(j, "session_open");
    e.short_percent = opt<double>(j, "short_percent");
    // The body writes this as the integer 64000000; get converts any JSON number to the requested
    // type.
    e.market_cap = opt<double>(j, "market_cap");
    e.country = opt<std::string>(j, "country");
    e.float_shares = opt<std::int64_t>(j, "float_shares");
    e.true_hod = opt<double>(j, "true_hod");
    e.watchlist_source = opt<std::string>(j, "watchlist_source");
    e.is_etf = opt<bool>(j, "is_etf");
    e.shortable_indicator = opt<double>(j, "shortable_indicator");
    e.shortable_shares = opt<std::int64_t>(j, "shortable_shares");
    e.dollar_volume = opt<double>(j, "dollar_volume");
    e.has_breaking_news = opt<bool>(j, "has_breaking_news");
    e.breaking_news_keywords = opt<std::vector<std::string>>(j, "breaking_news_keywords");
    e.news_sentiment = opt<float>(j, "news_sentiment");
    // Timestamps are only copied out as text here, not turned into time values, so this baseline
    // does no date parsing. Keep that in mind when comparing it with the typed reader.
    auto news_ts = opt<std::string>(j, "latest_news_ts");
    benchmark::DoNotOptimize(news_ts);
    e.news_headline = opt<std::string>(j, "news_headline");
    e.is_contract_news = opt<bool>(j, "is_contract_news");
    e.subscription_type = opt<std::string>(j, "subscription_type");
    e.alert.symbol = j.at("symbol").get<std::string>();
    auto ts = j.at("timestamp").get<std::string>();
    benchmark::DoNotOptimize(ts);
    // The alert type also stays a string and is not mapped to an enum.
    auto type = j.at("alert_type").get<std::string>();
    benchmark::DoNotOptimize(type);
    e.alert.price = j.at("price").get<double>();
    e.alert.volume = j.at("volume").get<std::int64_t>();
    e.alert.volume_ratio = j.at("volume_ratio").get<double>();
    // Held by reference, since a copy would duplicate the whole nested tree.
    const auto& d = j.at("details");
    // The seven detail values are converted into a local tuple rather than stored in the alert, so
    // their extraction is paid for without building the typed details.
    auto details = std::make_tuple(
        d.at("type").get<std::string>(), d.at("previous_hod").get<double>(),
        d.at("percent_above_hod").get<double>(), d.at("break_count").get<std::uint32_t>(),
        d.at("bar_timestamp").get<std::string>(), d.at("first_break_ts").get<std::string>(),
        d.at("acceleration_ratio").get<double>());
    benchmark::DoNotOptimize(details);
    e.alert.data_source = opt<std::string>(j, "data_source");
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEvaluatedBody.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Measures only the step from a parsed alert to a display row. The body is read once before the
// loop, and each pass derives a new row from that same alert.
void BM_AlertRowFromEvaluated(benchmark::State& state) {
  EvaluatedAlertReader reader;
  auto alert = reader.read(kEvaluatedBody);
  // Leaving here matters: the loop dereferences the result, which holds no alert after a failed
  // read.
  if (!alert) {
    state.SkipWithError(alert.error().c_str());
    return;
  }
  for (auto _ : state) {
    AlertRow row = AlertRow::from_evaluated(*alert);
    benchmark::DoNotOptimize(row);
  }
}

// Benchmarks run in the order they are registered, so the project's own readers are reported
// before the baselines.
BENCHMARK(BM_DecodeAlertEnvelope);
BENCHMARK(BM_DecodeAlertEnvelopeDataFirst);
BENCHMARK(BM_DecodeNewsContextEnvelope);
BENCHMARK(BM_DecodePing);
BENCHMARK(BM_ReadEvaluatedAlert);
BENCHMARK(BM_AlertRowFromEvaluated);
BENCHMARK(BM_Baseline_SimdjsonDom_EvaluatedAlert);
BENCHMARK(BM_Baseline_SimdjsonDom_AlertEnvelope);
BENCHMARK(BM_Baseline_Nlohmann_EvaluatedAlert);

}  // namespace

// Written out instead of using BENCHMARK_MAIN, because the time zone has to be set before any
// benchmark runs.
int main(int argc, char** argv) {
  // A fixed zone, so local-time conversion costs the same everywhere.
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  // Makes the C library take up the new TZ value now; not every local-time function rereads it.
  // Under this rule the sample date, 14 March, falls in daylight time, four hours behind UTC,
  // which matches the -04:00 in the row.
  tzset();
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows from argv, so whatever is left is a mistake,
  // and the run ends with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
