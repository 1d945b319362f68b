// Alerts from the local WebSocket and QUIC alert services through the source, the
// alert channel, the run loop and a redraw into a sink that throws the frame away:
// alerts per second for a burst, and send-to-render latency (the time the service
// was asked to send an alert to the first redraw that shows it) for a burst and at
// a steady 1000 alerts per second. The baseline is a Python client that only
// decodes each JSON text, fed by the same service with the same messages; a client
// that reads frames and drops them shows what the service itself can send.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "pki/throwaway_pki.h"
#include "quic_consumer/quic_consumer.h"
#include "quic_service/quic_alert_service.h"
#include "ws_consumer/ws_consumer.h"
#include "ws_service/ws_service.h"

namespace orvalen::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBurst = 5000;
constexpr int kBursts = 5;
constexpr std::size_t kPaced = 3000;
constexpr auto kPace = 1ms;
constexpr std::size_t kWarmUp = 500;
constexpr std::string_view kPrefix = "T";
constexpr std::string_view kApiKey = "bench-key";

// Numbers for symbols, never reused within the process.
std::uint64_t take_numbers(std::size_t count) {
  // fetch_add returns the value before the addition, so the caller owns the numbers from the
  // result up to result + count - 1. A first call for 500 returns 1, and the next call, for 5000,
  // returns 501.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(count);
}

// A full Alert envelope (all 41 row keys), as the services send it.
std::string alert_message(std::uint64_t number) {
  // Doubled braces come out as single ones, and only the symbol varies, as in T501. The piece with
  // the float fields uses the raw string delimiter j because the bracket and quote that end
  // 15.2M(12%) would close a plain raw string early.
  return fmt::format(
      R"({{"type":"Alert","data":{{"timestamp":"2025-03-14T13:05:09.250-04:00",)"
      R"("bar_timestamp":"2025-03-14 17:05:00Z","symbol":"{}{}","alert_type":"hod_break",)"
      R"("alert_type_code":"H","alert_type_display":"HOD Break","price":4.23,"move_amount":0.13,)"
      R"("move_percent":3.17,"volume":1523400,"volume_display":"1.5M","volume_ratio":4.8,)"
      R"("tier":"A","tier_display":"A","details":"Lvl: $4.10","country":"US",)"
      R"j("float_display":"15.2M(12%)","float_shares":15200000,"short_percent":12.5,)j"
      R"("reverse_split_date":"2024-11-01T00:00:00Z","market_cap_display":"$64M",)"
      R"("company_name":"Abcd Therapeutics","sector":"Healthcare","industry":"Biotechnology",)"
      R"("data_source":"polygon","recommendation":"TAKE","confidence_score":0.82,)"
      R"("historical_win_rate":0.61,"sample_size":148,"reasoning":["Strong volume","Clean break"],)"
      R"("reversal_signals":["double_top"],"breaking_news_keywords":["fda","approval"],)"
      R"("has_breaking_news":true,"news_sentiment":0.75,"latest_news_ts":"2025-03-14T12:58:31+00:00",)"
      R"("news_headline":"Abcd receives FDA approval","subscription_type":"premium","break_count":3,)"
      R"("acceleration_ratio":2.4,"break_velocity":1.5,"move_from_close":12.3}}}})",
      kPrefix, number);
}

// Message i carries the number base + i in its symbol. The rigs report that same sum to the book
// on each send, so the messages must stay in this order.
struct Batch {
  std::uint64_t base = 0;
  std::vector<std::string> messages;
};

Batch make_batch(std::size_t count) {
  Batch batch;
  batch.base = take_numbers(count);
  batch.messages.reserve(count);
  for (std::size_t i = 0; i < count; ++i) batch.messages.push_back(alert_message(batch.base + i));
  return batch;
}

// An io_context on a thread of its own, for a service.
class ServiceThread {
 public:
  // The thread starts inside the constructor and runs ioc_ at once, so ioc_ and work_ must be
  // declared before thread_. The work guard keeps run() from returning while the service has
  // nothing to do.
  ServiceThread()
      : work_(ioc_.get_executor()), thread_([this] {
          pthread_setname_np(pthread_self(), "service");
          ioc_.run();
        }) {}
  ~ServiceThread() {
    // stop() makes run() return even with handlers still queued, and those are then not run. The
    // join must come before the members are destroyed, since the thread uses ioc_.
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  asio::io_context::executor_type executor() { return ioc_.get_executor(); }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// One throwaway CA and a certificate for 127.0.0.1, for the whole run.
struct Pki {
  std::unique_ptr<feed::ThrowawayPki> ca;
  feed::TlsIdentity service;
  std::string error;

  // Built on the first call and kept until the process ends. A failure is kept as well: error
  // stays set, and each later QUIC start reports it again without another attempt. An empty error
  // means that both ca and service are filled.
  static Pki& get() {
    static Pki pki = [] {
      Pki p;
      auto created = feed::ThrowawayPki::create();
      if (!created) {
        p.error = created.error();
        return p;
      }
      p.ca = std::move(created).value();
      auto issued = p.ca->issue("bench", "IP:127.0.0.1,DNS:localhost");
      if (!issued) {
        p.error = issued.error();
        return p;
      }
      p.service = std::move(issued).value();
      return p;
    }();
    return pki;
  }
};

// The WebSocket service with the program's source as its client.
class WsRig {
 public:
  // Must succeed before a client connects or anything is sent: service_ is null until then, and
  // port(), url() and the sending methods use it directly.
  bool start(std::string& error) {
    feed::WsServiceConfig config;
    config.path = "/api/ws/alerts";
    config.api_key = std::string(kApiKey);
    auto started = feed::WsService::start(thread_.executor(), std::move(config));
    if (!started) {
      error = started.error();
      return false;
    }
    service_ = std::move(started).value();
    return true;
  }

  std::uint16_t port() const { return service_->port(); }
  std::string target() const { return fmt::format("/api/ws/alerts?api_key={}", kApiKey); }

  std::string url() const {
    return service_->url(fmt::format("/api/ws/alerts?api_key={}", kApiKey));
  }

  void connect_source(Pipeline& pipeline) {
    core::WsSourceSettings settings;
    settings.url = url();
    pipeline.start([settings](core::AlertSender sender, core::ShutdownReceiver shutdown) {
      return core::run_ws_consumer(settings, std::move(sender), std::move(shutdown));
    });
  }

  std::shared_ptr<feed::WsServiceConnection> wait_connected() {
    return service_->wait_for_connection(10s);
  }

  void send_burst(const Batch& batch, LatencyBook& book) {
    // The send time is noted before the broadcast, so an alert cannot be drawn before the book
    // knows when it left, and the latency includes the service's own work.
    for (std::size_t i = 0; i < batch.messages.size(); ++i) {
      book.sent(batch.base + i);
      service_->broadcast_text(batch.messages[i]);
    }
  }

  void send_one(const Batch& batch, std::size_t i, LatencyBook& book) {
    book.sent(batch.base + i);
    service_->broadcast_text(batch.messages[i]);
  }

 private:
  ServiceThread thread_;  // outlives the service
  std::unique_ptr<feed::WsService> service_;
};

// The QUIC service with the program's source as its client; every call to the
// service runs on its own thread.
class QuicRig {
 public:
  ~QuicRig() {
    if (!service_) return;
    // thread_ is still running here, since members are destroyed only after this body. If start()
    // failed there is no service to stop.
    run_on_service([this] { service_->stop(); });
  }

  bool start(std::string& error) {
    Pki& pki = Pki::get();
    if (!pki.error.empty()) {
      error = pki.error;
      return false;
    }
    feed::QuicServiceConfig config;
    config.certificate_pem = pki.service.certificate_chain_pem;
    config.private_key_pem = pki.service.private_key_pem;
    config.expected_api_key = std::string(kApiKey);
    run_on_service([&] {
      auto started = feed::QuicAlertService::start(thread_.executor(), std::move(config));
      if (!started) {
        error = started.error();
      } else {
        service_ = std::move(started).value();
      }
    });
    return service_ != nullptr;
  }

  void connect_source(Pipeline& pipeline) {
    core::QuicSourceSettings settings;
    settings.url = fmt::format("quic://127.0.0.1:{}", port());
    settings.api_key = std::string(kApiKey);
    settings.tls_ca_file = Pki::get().ca->ca_file().string();
    // Queues the wait for a session before the source starts connecting; wait_connected() collects
    // the outcome from the future.
    session_ = asio::co_spawn(thread_.executor(), service_->next_session(), asio::use_future);
    pipeline.start([settings](core::AlertSender sender, core::ShutdownReceiver shutdown) {
      return core::run_quic_consumer(settings, std::move(sender), std::move(shutdown));
    });
  }

  bool wait_connected() {
    // get() empties the future, so this can be called once for each connect_source(). A session
    // that arrives but was not accepted counts as not connected.
    if (session_.wait_for(10s) != std::future_status::ready) return false;
    return session_.get()->accepted();
  }

  // One task on the service's thread sends the whole burst.
  void send_burst(const Batch& batch, LatencyBook& book) {
    // The task holds batch and book by reference and may run after this method returns, so the
    // caller has to keep both alive until the burst is out.
    asio::post(thread_.executor(), [this, &batch, &book] {
      for (std::size_t i = 0; i < batch.messages.size(); ++i) {
        book.sent(batch.base + i);
        service_->broadcast(batch.messages[i]);
      }
    });
  }

  void send_one(const Batch& batch, std::size_t i, LatencyBook& book) {
    // The index is copied because the caller's loop moves on, possibly before the task runs; batch
    // and book are references and must stay alive.
    asio::post(thread_.executor(), [this, &batch, &book, i] {
      book.sent(batch.base + i);
      service_->broadcast(batch.messages[i]);
    });
  }

 private:
  std::uint16_t port() {
    std::uint16_t port = 0;
    run_on_service([&] { port = service_->port(); });
    return port;
  }

  template <class F>
  void run_on_service(F f) {
    // Blocks until the service thread has run f, so f and done can be captured by reference.
    // Calling it from the service thread would wait forever, as the task could only run there.
    std::promise<void> done;
    asio::post(thread_.executor(), [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  ServiceThread thread_;
  std::shared_ptr<feed::QuicAlertService> service_;
  std::future<std::shared_ptr<feed::QuicServiceSession>> session_;
};

// Starts the service before the source, which needs its address, then waits for the connection
// before sending. On false the state already carries the error, and the caller only has to return.
// Both rigs fit because a null connection and a plain false fail the same test.
template <class Rig>
bool connect_and_warm_up(benchmark::State& state, Rig& rig, Pipeline& pipeline, LatencyBook& book) {
  std::string error;
  if (!rig.start(error)) {
    state.SkipWithError(error.c_str());
    return false;
  }
  rig.connect_source(pipeline);
  if (!rig.wait_connected()) {
    state.SkipWithError("the source did not connect");
    return false;
  }
  // Warm up: connection, decoder, display list and frame buffers.
  Batch warm = make_batch(kWarmUp);
  book.begin(warm.base, warm.messages.size());
  rig.send_burst(warm, book);
  if (!book.wait_all()) {
    state.SkipWithError("the warm-up alerts were not all drawn");
    return false;
  }
  return true;
}

// Bursts of kBurst alerts sent as fast as the service takes them.
template <class Rig>
void SourceToRenderBurst(benchmark::State& state) {
  // Declaration order matters: the pipeline is destroyed first, then the rig, and last the book
  // that both of them are given.
  LatencyBook book(kBurst);
  Rig rig;
  Pipeline pipeline(book, std::string(kPrefix));
  if (!connect_and_warm_up(state, rig, pipeline, book)) return;
  std::vector<std::int64_t> latencies;
  std::int64_t cpu_ns = 0;
  for (auto _ : state) {
    Batch batch = make_batch(kBurst);
    book.begin(batch.base, kBurst);
    std::int64_t cpu_before = pipeline.cpu_ns();
    rig.send_burst(batch, book);
    if (!book.wait_all()) {
      state.SkipWithError(
          fmt::format("only {} of {} alerts drawn", book.rendered_count(), kBurst).c_str());
      break;
    }
    cpu_ns += pipeline.cpu_ns() - cpu_before;
    // Manual time is in seconds: a span of 250,000,000 ns is set as 0.25, which for 5000 alerts
    // gives 20,000 alerts per second.
    state.SetIterationTime(static_cast<double>(book.span_ns()) / 1e9);
    book.latencies(latencies);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
  report_latency(state, latencies);
  report_cpu(state, cpu_ns, static_cast<std::int64_t>(state.iterations() * kBurst));
}

// kPaced alerts, one every kPace, each drawn long before the next is sent.
template <class Rig>
void SourceToRenderPaced(benchmark::State& state) {
  LatencyBook book(kPaced);
  Rig rig;
  Pipeline pipeline(book, std::string(kPrefix));
  if (!connect_and_warm_up(state, rig, pipeline, book)) return;
  std::vector<std::int64_t> latencies;
  for (auto _ : state) {
    Batch batch = make_batch(kPaced);
    book.begin(batch.base, kPaced);
    auto start = Clock::now();
    for (std::size_t i = 0; i < kPaced; ++i) {
      // Each deadline is counted from the start, not from the previous send, so one late send does
      // not push back the rest. Alert 250 is due 250 ms after the start and the last, 2999, at
      // 2.999 s.
      pace_until(start + i * kPace);
      rig.send_one(batch, i, book);
    }
    if (!book.wait_all()) {
      state.SkipWithError("not every alert was drawn");
      break;
    }
    // The sending schedule alone takes about three seconds, so the alerts per second here follow
    // the pace; the latencies are what this run measures.
    state.SetIterationTime(static_cast<double>(book.span_ns()) / 1e9);
    book.latencies(latencies);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPaced));
  report_latency(state, latencies);
}

void BM_WsSourceToRender(benchmark::State& state) { SourceToRenderBurst<WsRig>(state); }
void BM_WsSourceToRenderPaced(benchmark::State& state) { SourceToRenderPaced<WsRig>(state); }
void BM_QuicSourceToRender(benchmark::State& state) { SourceToRenderBurst<QuicRig>(state); }
void BM_QuicSourceToRenderPaced(benchmark::State& state) { SourceToRenderPaced<QuicRig>(state); }

// The baseline: websockets + json.loads in Python, one fresh client per burst.
void BM_WsPythonClient(benchmark::State& state) {
  WsRig rig;
  std::string error;
  if (!rig.start(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::int64_t cpu_ns = 0;
  for (auto _ : state) {
    Batch batch = make_batch(kBurst);
    ChildProcess client(
        {"/usr/bin/python3", baseline_script("ws_client.py"), rig.url(), std::to_string(kBurst)});
    // Both ends must agree before the burst goes out: the service sees a connection and the script
    // prints ready. If the child did not start, the wait for a connection is left out.
    auto connection = client.started() ? rig.wait_connected() : nullptr;
    auto ready = client.read_line();
    if (!connection || !ready || *ready != "ready") {
      state.SkipWithError("the Python client did not connect");
      break;
    }
    // The baseline notes nothing per message, so the send times are the book's.
    LatencyBook book(kBurst);
    // Nothing is drawn here, so wait_all() is not used; the script's result line marks the end of
    // the burst instead.
    book.begin(batch.base, kBurst);
    rig.send_burst(batch, book);
    auto result = client.read_line();
    auto count = result ? field(*result, "count") : std::nullopt;
    auto last = result ? field(*result, "last_ns") : std::nullopt;
    auto cpu = result ? field(*result, "cpu_ns") : std::nullopt;
    // A short count is refused too: the rate is computed for 5000 messages, so a client that read
    // fewer would seem faster than it was.
    if (!count || !last || !cpu || *count != static_cast<std::int64_t>(kBurst)) {
      state.SkipWithError(
          fmt::format("bad baseline result: {}", result.value_or("<none>")).c_str());
      break;
    }
    cpu_ns += *cpu;
    // The end time comes from the child process and the start time from this one, so both must be
    // read from the same system-wide clock.
    state.SetIterationTime(static_cast<double>(*last - book.first_sent_ns()) / 1e9);
    connection->wait_closed(10s);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
  report_cpu(state, cpu_ns, static_cast<std::int64_t>(state.iterations() * kBurst));
}

// The rig's ceiling: a client that reads each frame and does nothing with it
// (Beast, blocking reads on a thread of its own).
void BM_WsNullClient(benchmark::State& state) {
  namespace websocket = boost::beast::websocket;
  using asio::ip::tcp;
  WsRig rig;
  std::string error;
  if (!rig.start(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::int64_t cpu_ns = 0;
  for (auto _ : state) {
    Batch batch = make_batch(kBurst);
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    boost::system::error_code ec;
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), rig.port()}, ec);
    if (!ec) ws.next_layer().set_option(tcp::no_delay(true), ec);
    if (!ec) ws.handshake("127.0.0.1", rig.target(), ec);
    auto connection = ec ? nullptr : rig.wait_connected();
    if (!connection) {
      state.SkipWithError("the null client did not connect");
      break;
    }
    // Plain variables suffice: while the reader runs it alone touches them, and they are read here
    // only after join().
    std::int64_t last = 0;
    std::size_t read = 0;
    std::int64_t reader_cpu = 0;
    std::thread reader([&] {
      std::int64_t cpu_start = thread_cpu_ns();
      boost::beast::flat_buffer buffer;
      boost::system::error_code read_ec;
      while (read < kBurst) {
        ws.read(buffer, read_ec);
        // Leaves read below kBurst and last at 0; the check after join() turns that into an error.
        if (read_ec) return;
        // A read appends to the buffer, so without this it would grow by one message for each
        // frame.
        buffer.consume(buffer.size());
        ++read;
      }
      last = now_ns();
      reader_cpu = thread_cpu_ns() - cpu_start;
    });
    LatencyBook book(kBurst);
    book.begin(batch.base, kBurst);
    rig.send_burst(batch, book);
    reader.join();
    if (read != kBurst) {
      state.SkipWithError("the null client lost its connection");
      break;
    }
    cpu_ns += reader_cpu;
    state.SetIterationTime(static_cast<double>(last - book.first_sent_ns()) / 1e9);
    // Closed only after the join, so no read is in progress on the stream at the same time.
    ws.close(websocket::close_code::normal, ec);
    connection->wait_closed(10s);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
  report_cpu(state, cpu_ns, static_cast<std::int64_t>(state.iterations() * kBurst));
}

// UseManualTime makes the reported time the one set in each iteration, and Iterations fixes the
// count at five bursts so that the library does not choose its own.
BENCHMARK(BM_WsNullClient)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kBursts);
BENCHMARK(BM_WsPythonClient)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kBursts);
BENCHMARK(BM_WsSourceToRender)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kBursts);
BENCHMARK(BM_QuicSourceToRender)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kBursts);
// One iteration, since 3000 alerts at one per millisecond already last about three seconds.
BENCHMARK(BM_WsSourceToRenderPaced)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_QuicSourceToRenderPaced)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace orvalen::bench

BENCHMARK_MAIN();
