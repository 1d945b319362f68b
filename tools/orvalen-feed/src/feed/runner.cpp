/*
 * Sends alerts and server messages from a data file or a generator to the clients of a WebSocket
 * or QUIC service, or to a broker, at a set pace. run_feed builds the source first, then either
 * writes its records to a file or gives it to a Feed, which starts the chosen output. Each record
 * goes from the source through the pacer, is restamped and tagged as the options ask, and is
 * encoded for the transport before it is handed over. Sending, serving, pings, progress lines and
 * the signal wait share one thread, so their counters need no lock. The first of these tasks to
 * finish ends the run.
 */
#include "feed/runner.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "feed/data_set.h"
#include "feed/item_source.h"
#include "feed/output.h"
#include "feed/pacing.h"
#include "feed/send_log.h"
#include "messages/message_json.h"

namespace orvalen::feed {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Errors come back as values, so a cancelled wait returns to its coroutine instead of throwing
// there.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kClientPoll = 50ms;
constexpr auto kStatusTick = 1s;
constexpr int kProgressTicks = 10;

template <class... Args>
void status(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stderr, "orvalen-feed: {}\n", fmt::format(format, std::forward<Args>(args)...));
  std::fflush(stderr);
}

UtcTime utc_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Whole seconds and the rest: 1,700,000,000,250,000,000 ns becomes 1,700,000,000 s and
  // 250,000,000 ns.
  return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// Waits on the steady clock, so setting the wall clock does not shift it. The wait's error is
// dropped: the caller cannot tell a cancelled wait from one that ran its time.
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(kTuple);
}

// Parks a task that has nothing to do. A task that simply returned would end the whole run,
// because run() stops at the first one to finish.
asio::awaitable<void> forever() {
  co_await sleep_until(std::chrono::steady_clock::time_point::max());
}

// The option counts seconds and may have a fraction: 0.5 becomes 500,000,000 ns.
Pacer::Offset max_gap(const FeedOptions& options) {
  return std::chrono::duration_cast<Pacer::Offset>(std::chrono::duration<double>(options.max_gap));
}

// The state of one run. The coroutines keep using this object while they are suspended, so it has
// to outlive the io_context's run, and |options| has to outlive it in turn because only a
// reference is kept.
class Feed {
 public:
  Feed(const FeedOptions& options, ItemSource source)
      : options_(options),
        source_(std::move(source)),
        pacer_(options.replay ? Pacer::replay(options.speed, max_gap(options))
                              : Pacer::at_rate(options.rate)) {}

  Result<void, std::string> open_send_log() {
    if (!options_.send_log) return {};
    return send_log_.open(*options_.send_log);
  }

  asio::awaitable<int> run() {
    auto ex = co_await asio::this_coro::executor;
    // Holds a failure until the switch below replaces it with the outcome of the chosen transport.
    Result<std::unique_ptr<FeedOutput>, std::string> started = fail(std::string());
    switch (options_.transport) {
      case Transport::Ws:
      case Transport::Wss:
        started = start_ws_output(ex, options_);
        break;
      case Transport::Quic:
        started = start_quic_output(ex, options_);
        break;
      case Transport::Broker:
        started = co_await connect_broker_output(options_);
        break;
    }
    if (!started) {
      status("error: {}", started.error());
      co_return 1;
    }
    output_ = std::move(started).value();
    status("{} {}", output_->takes_envelopes() ? "serving on" : "publishing to",
           output_->address());
    fmt::print(stdout, "ready {}\n", output_->address());
    std::fflush(stdout);

    // The first task to return cancels the others. For a broker that is send_all() once its data
    // is sent; for a service send_all() parks itself, so a signal or the end of the output's own
    // run decides.
    co_await (send_all() || output_->run() || pings() || progress() || interrupted());
    output_->stop();
    status("stopped: {} messages sent", sent_);
    co_return exit_status_;
  }

 private:
  asio::awaitable<void> send_all() {
    if (options_.wait_for_client && output_->takes_envelopes()) {
      status("waiting for a client");
      // Polled, so the first record can go out up to 50 ms after the client appears.
      while (output_->clients() == 0) {
        co_await sleep_until(std::chrono::steady_clock::now() + kClientPoll);
      }
    }
    // Offsets count from the moment the first record was handed over, so no record
    // goes out sooner after the first than its offset says.
    std::optional<std::chrono::steady_clock::time_point> start;
    auto ex = co_await asio::this_coro::executor;
    // |sent_| grows only on success, so a failed record is used up from the source but does not
    // count towards the limit.
    while (options_.count == 0 || sent_ < options_.count) {
      auto next = source_.next();
      if (!next) break;
      const auto offset = pacer_.next(next->pace_time, next->first_of_pass);
      // The first record finds no start time and goes out without a wait, whatever its offset.
      if (start && *start + offset > std::chrono::steady_clock::now()) {
        co_await sleep_until(*start + offset);
      } else {
        // Flat out: let the connections write what is queued.
        co_await asio::post(ex, asio::use_awaitable);
      }
      const auto handed_over = co_await send_one(std::move(next->item));
      // Taking the first offset off keeps the gaps right when it is not zero: with offsets of 100
      // ms and 200 ms and the first handed over at T, the start is T - 100 ms and the second is
      // due at T + 100 ms.
      if (!start) start = handed_over - offset;
    }
    status("done: {} messages sent", sent_);
    // A broker feed ends here; the services stay up for their clients.
    if (output_->takes_envelopes()) co_await forever();
  }

  // Returns when the record was handed over.
  asio::awaitable<std::chrono::steady_clock::time_point> send_one(FeedItem item) {
    // Times and symbol are changed before encoding, so the text sent and the symbol logged agree.
    if (!options_.keep_times) restamp(item, utc_now());
    const bool alert = is_alert(item);
    // The counter moves on even if the send then fails, so a tag is not used twice in a run.
    if (alert && options_.tag_symbols) retag(item, tag_symbol(++tags_));
    std::string text = encode(item);
    // Read before the send is awaited, so time spent inside send() counts as part of the delay a
    // reader of the log measures.
    const auto stamp = SendLog::now();
    auto sent = co_await output_->send(std::move(text));
    if (!sent) {
      // Only the first of a row of failures is reported; the next success prints one line and arms
      // the report again.
      if (!failing_) status("error: {}", sent.error());
      failing_ = true;
      co_return stamp.steady();
    }
    if (failing_) status("sending again");
    failing_ = false;
    ++sent_;
    if (alert) send_log_.record(symbol_of(item), stamp);
    co_return stamp.steady();
  }

  // A broker gets the evaluated alert as it is, while service clients get the row derived from it,
  // wrapped as a server message. Items that are already server messages pass through unchanged;
  // make_source() keeps those away from a broker.
  std::string encode(const FeedItem& item) const {
    if (const auto* alert = std::get_if<EvaluatedAlert>(&item)) {
      if (!output_->takes_envelopes()) return core::evaluated_alert_json(*alert);
      return core::server_message_json(
          core::AlertRowWrapper{core::AlertRow::from_evaluated(*alert)});
    }
    return core::server_message_json(std::get<core::ServerMessage>(item));
  }

  asio::awaitable<void> pings() {
    if (options_.ping_interval <= 0 || !output_->takes_envelopes()) co_await forever();
    const auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(options_.ping_interval));
    // Each time is counted from the one before, not from the wake-up, so late wake-ups do not add
    // up.
    for (auto at = std::chrono::steady_clock::now() + every;; at += every) {
      co_await sleep_until(at);
      output_->ping();
    }
  }

  asio::awaitable<void> progress() {
    std::size_t clients = 0;
    std::uint64_t reported = 0;
    for (int tick = 1;; ++tick) {
      co_await sleep_until(std::chrono::steady_clock::now() + kStatusTick);
      if (const std::size_t now = output_->clients(); now != clients) {
        clients = now;
        status("{} client{} connected", clients, clients == 1 ? "" : "s");
      }
      // Looks at the total on every tenth tick, about every ten seconds, and stays quiet if
      // nothing was sent since the last report.
      if (tick % kProgressTicks == 0 && sent_ != reported) {
        reported = sent_;
        status("{} messages sent", sent_);
      }
    }
  }

  asio::awaitable<void> interrupted() {
    asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
    auto [ec, number] = co_await signals.async_wait(kTuple);
    // An error here means the wait was cancelled because another task finished first, so no signal
    // is reported.
    if (!ec) status("stopping on signal {}", number);
  }

  const FeedOptions& options_;
  ItemSource source_;
  Pacer pacer_;
  SendLog send_log_;
  std::unique_ptr<FeedOutput> output_;
  std::uint64_t sent_ = 0;
  std::uint64_t tags_ = 0;
  bool failing_ = false;
  int exit_status_ = 0;
};

Result<ItemSource, std::string> make_source(const FeedOptions& options) {
  // Writing a data file is not publishing, so server messages are kept then even if the transport
  // is a broker.
  const bool broker = options.transport == Transport::Broker && !options.write_data;
  // The broker rule comes first; it already leaves nothing but alerts, so tagging needs no further
  // check there.
  ItemSource::Filter keep = [broker, tag = options.tag_symbols](const FeedItem& item) {
    if (broker) return std::holds_alternative<EvaluatedAlert>(item);
    return !tag || is_alert(item);
  };
  if (!options.data_file) {
    const std::uint64_t seed = options.seed ? *options.seed : std::random_device{}();
    const UtcTime start = options.start ? *parse_rfc3339(*options.start) : utc_now();
    return ItemSource::generated(seed, start, std::move(keep));
  }
  auto set = load_records(*options.data_file);
  if (!set) return fail(std::move(set).error());
  if (set->torn_line) {
    status("leaving out line {} of {}: the journal ends in the middle of it", *set->torn_line,
           *options.data_file);
  }
  auto source = ItemSource::from_data(std::move(set->records), options.loop, keep);
  // Tested ahead of the general empty check below, so that the user learns why a journal full of
  // envelopes cannot be published.
  if (broker && source.size() == 0) {
    // An Alert row is what the display derived; the evaluated alert it came from
    // (structured details, scores, float) cannot be rebuilt from it.
    return fail(*options.data_file +
                ": nothing to publish: a broker carries evaluated alert bodies, and every line "
                "here is a server envelope (as a journal's Alert and NewsContext lines are); "
                "serve it with --transport ws, wss or quic");
  }
  if (source.left_out() > 0) {
    status("leaving out {} of the data set's records: {}", source.left_out(),
           broker ? "a broker carries evaluated alerts only" : "--tag-symbols sends alerts only");
  }
  if (source.size() == 0) return fail(*options.data_file + ": nothing in it to send");
  if (options.replay && source.paced_by_received()) {
    status("replaying at the lines' received times");
  }
  return source;
}

// Takes records straight from the source, without pacing, restamping or tagging. A count of 0
// writes until the source runs out.
int write_data(const FeedOptions& options, ItemSource& source) {
  std::ofstream out(*options.write_data, std::ios::binary | std::ios::trunc);
  if (!out) {
    status("error: cannot write {}", *options.write_data);
    return 1;
  }
  std::uint64_t written = 0;
  while (options.count == 0 || written < options.count) {
    auto next = source.next();
    if (!next) break;
    out << data_set_line(DataRecord{std::move(next->item), next->received}) << '\n';
    ++written;
  }
  // Buffered output may fail only when it reaches the disk, so the stream is flushed before its
  // state decides the exit status.
  out.flush();
  if (!out) {
    status("error: cannot write {}", *options.write_data);
    return 1;
  }
  status("wrote {} records to {}", written, *options.write_data);
  return 0;
}

}  // namespace

int run_feed(const FeedOptions& options) {
  auto source = make_source(options);
  if (!source) {
    status("error: {}", source.error());
    return 1;
  }
  if (options.write_data) return write_data(options, *source);

  // The services hold I/O objects of the context: it is made first and goes last.
  asio::io_context ioc(1);
  Feed feed(options, std::move(source).value());
  // Opened before the coroutine is spawned, so a bad path ends the run before an output is
  // started.
  if (auto opened = feed.open_send_log(); !opened) {
    status("error: {}", opened.error());
    return 1;
  }
  // Stays 1 unless run() returns normally, so an exception that escapes it also gives a failing
  // exit status.
  int exit_status = 1;
  asio::co_spawn(ioc, feed.run(), [&exit_status](std::exception_ptr error, int status_code) {
    if (!error) {
      exit_status = status_code;
      return;
    }
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      status("error: {}", e.what());
    } catch (...) {
      status("error: unexpected failure");
    }
  });
  ioc.run();
  return exit_status;
}

}  // namespace orvalen::feed
