#pragma once

// Runs the WebSocket source and its peers on threads of their own, so tests can
// wait on what they do from the test's thread.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "events/alert_channel.h"
#include "events/shutdown_signal.h"
#include "pki/throwaway_pki.h"
#include "support/log_capture.h"
#include "ws_consumer/ws_consumer.h"
#include "ws_service/ws_service.h"

namespace orvalen::core::testing_support {

using namespace std::chrono_literals;
inline constexpr auto kPatience = 10s;  // a generous bound on any wait; never a timing claim

// The log as the WebSocket tests read it: the source's own lines unless told otherwise.
class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string target;
    std::string text;
  };

  static std::shared_ptr<LogCapture> install() { return std::make_shared<LogCapture>(); }

  std::vector<Line> lines(std::string_view target = kSource) const {
    return of(capture_.lines(), target);
  }

  std::vector<Line> all_lines() const { return of(capture_.lines(), std::nullopt); }

  // Waits until |done| holds for the source's lines.
  bool wait_for(const std::function<bool(const std::vector<Line>&)>& done) const {
    return capture_.wait_until(
        [&](const std::vector<vantrelle::testing::LogLine>& all) { return done(of(all, kSource)); },
        kPatience);
  }

  // Waits until a line of the source holds exactly |text|, |count| times.
  bool wait_for_text(const std::string& text, std::size_t count = 1) const {
    return wait_for([&](const std::vector<Line>& lines) {
      std::size_t seen = 0;
      for (const Line& line : lines) seen += line.text == text;
      return seen >= count;
    });
  }

 private:
  static constexpr std::string_view kSource = "orvalen_core::ws_consumer";

  static std::vector<Line> of(const std::vector<vantrelle::testing::LogLine>& all,
                              std::optional<std::string_view> target) {
    std::vector<Line> out;
    for (const auto& line : all) {
      if (!target || line.target == *target) out.push_back({line.level, line.target, line.message});
    }
    return out;
  }

  vantrelle::testing::LogCapture capture_;
};

// "Row(SYM)", "News(SYM)", "Connected", "Disconnected", ...
inline std::string describe(const ConsumerEvent& event) {
  switch (event.index()) {
    case 0:
      return "Evaluated";
    case 1:
      return "Row(" + std::get<event::Row>(event).row.symbol + ")";
    case 2:
      return "News(" + std::get<event::News>(event).news.symbol + ")";
    case 3:
      return "Connected";
    case 4:
      return "Disconnected";
    default:
      return "Error(" + std::get<event::Error>(event).text + ")";
  }
}

// The source, run on an io_context thread of its own.
class ConsumerRunner {
 public:
  explicit ConsumerRunner(WsSourceSettings settings, bool stop_at_once = false) {
    auto [sender, receiver] = make_alert_channel();
    receiver_.emplace(std::move(receiver));
    if (stop_at_once) shutdown_.send(true);
    boost::asio::co_spawn(
        boost::asio::make_strand(ioc_),
        run_ws_consumer(std::move(settings), std::move(sender), ShutdownReceiver(shutdown_)),
        [this](std::exception_ptr error) { finished_.set_value(error == nullptr); });
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ConsumerRunner(const ConsumerRunner&) = delete;
  ConsumerRunner& operator=(const ConsumerRunner&) = delete;

  ~ConsumerRunner() {
    shutdown_.send(true);
    if (!wait_finished()) ioc_.stop();
    thread_.join();
  }

  void stop() { shutdown_.send(true); }

  // True once the source has ended, without an exception.
  bool wait_finished() {
    if (!finished_result_) {
      if (finished_future_.wait_for(kPatience) != std::future_status::ready) return false;
      finished_result_ = finished_future_.get();
    }
    return *finished_result_;
  }

  // Waits until |count| events in all have arrived; returns them all described.
  std::vector<std::string> events(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      while (auto event = receiver_->try_receive()) events_.push_back(describe(*event));
      if (events_.size() >= count || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(2ms);
    }
    return events_;
  }

  // Everything sent so far (call once the source has ended to see the final list).
  std::vector<std::string> events_now() {
    while (auto event = receiver_->try_receive()) events_.push_back(describe(*event));
    return events_;
  }

 private:
  boost::asio::io_context ioc_;
  ShutdownSender shutdown_;
  std::optional<AlertReceiver> receiver_;
  std::promise<bool> finished_;
  std::future<bool> finished_future_ = finished_.get_future();
  std::optional<bool> finished_result_;
  std::vector<std::string> events_;
  std::thread thread_;
};

// An io_context with a thread, for the peers.
class PeerThread {
 public:
  PeerThread() : guard_(boost::asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  PeerThread(const PeerThread&) = delete;
  PeerThread& operator=(const PeerThread&) = delete;
  ~PeerThread() {
    guard_.reset();
    ioc_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// The alert service on its own thread.
class ServiceRunner {
 public:
  explicit ServiceRunner(feed::WsServiceConfig config) {
    auto started = feed::WsService::start(peer_.executor(), std::move(config));
    if (!started) throw std::runtime_error(started.error());
    service_ = std::move(started).value();
  }
  feed::WsService& operator*() { return *service_; }
  feed::WsService* operator->() { return service_.get(); }

 private:
  PeerThread peer_;  // outlives the service
  std::unique_ptr<feed::WsService> service_;
};

// A peer that accepts TCP connections and never says a word.
class Blackhole {
 public:
  Blackhole() : acceptor_(peer_.executor()) {
    using boost::asio::ip::tcp;
    const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    boost::asio::post(acceptor_.get_executor(), [this] { accept(); });
  }
  ~Blackhole() {
    std::promise<void> closed;
    boost::asio::post(acceptor_.get_executor(), [&] {
      acceptor_.close();
      held_.clear();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  std::uint16_t port() const { return port_; }
  bool wait_accepted() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return accepted_ > 0; });
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      held_.push_back(std::move(s));
      {
        std::lock_guard lock(mutex_);
        ++accepted_;
      }
      changed_.notify_all();
      accept();
    });
  }
  PeerThread peer_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<boost::asio::ip::tcp::socket> held_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  int accepted_ = 0;
};

// A port on 127.0.0.1 that nothing listens on.
inline std::uint16_t closed_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

template <class T>
T must(Result<T, std::string> result) {
  if (!result) throw std::runtime_error(result.error());
  return std::move(result).value();
}

// One throwaway PKI for the whole test program: a trusted CA (given to the source
// as tls_ca_file) and an untrusted one.
struct TestPki {
  std::unique_ptr<feed::ThrowawayPki> trusted;
  std::unique_ptr<feed::ThrowawayPki> untrusted;
  feed::TlsIdentity service;    // trusted CA, IP:127.0.0.1
  feed::TlsIdentity stranger;   // untrusted CA, IP:127.0.0.1
  feed::TlsIdentity elsewhere;  // trusted CA, DNS:alerts.example only

  static TestPki& get() {
    static TestPki pki = make();
    return pki;
  }
  std::string ca_file() const { return trusted->ca_file().string(); }

 private:
  static TestPki make() {
    TestPki pki;
    pki.trusted = must(feed::ThrowawayPki::create());
    pki.untrusted = must(feed::ThrowawayPki::create());
    pki.service = must(pki.trusted->issue("service", "IP:127.0.0.1"));
    pki.stranger = must(pki.untrusted->issue("stranger", "IP:127.0.0.1"));
    pki.elsewhere = must(pki.trusted->issue("elsewhere", "DNS:alerts.example"));
    return pki;
  }
};

}  // namespace orvalen::core::testing_support
