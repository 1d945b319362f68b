/*
 * Checks desktop notifications end to end over D-Bus, with the surroundings taken away step by
 * step: a bus with a notification service, a bus without one, and no bus. PrivateBus starts a
 * dbus-daemon in the scratch directory, NotificationService takes the service's name there and
 * stores the calls it gets, and the runner is given the address through its options, so the user's
 * own session bus plays no part. The order is bus, service, runner; as locals they go in reverse,
 * so the daemon outlives its clients.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "actions/action_runner.h"
#include "support/log_capture.h"
#include "support/piped_process.h"
#include "support/scratch_dir.h"
#include "test_rows.h"

namespace orvalen::actions {
namespace {

namespace fs = std::filesystem;
using orvalen::testing_support::PipedProcess;
using orvalen::testing_support::ScratchDir;
using vantrelle::testing::LogCapture;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "orvalen_actions";

// A session bus of the test's own: dbus-daemon with a configuration that listens on a
// socket in |dir| only.
class PrivateBus {
 public:
  explicit PrivateBus(const ScratchDir& dir) {
    const fs::path config = dir / "session.conf";
    // Written and closed before the daemon starts. The daemon has only this file to go by, so the
    // allow rules are what let the service own its name and the runner send to it.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                             "Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:path="
                          << (dir / "bus").string()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\"/>\n"
                             "    <allow receive_sender=\"*\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    // --nofork keeps the daemon a direct child, so the SIGTERM in the destructor reaches it.
    // --print-address writes a line once the daemon listens, which makes that line the sign that
    // clients can connect.
    daemon_ = std::make_unique<PipedProcess>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address"});
    // Without a line within 10 s the address stays empty; tests check for that before they go on.
    if (auto line = daemon_->first_line(10s)) address_ = *line;
  }
  ~PrivateBus() { daemon_->finish(SIGTERM, 10s); }

  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<PipedProcess> daemon_;
  std::string address_;
};

struct Notification {
  std::string app;
  std::string summary;
  std::string body;
};

// The notification service: owns org.freedesktop.Notifications on the bus and records
// each Notify call, on a thread of its own.
class NotificationService {
 public:
  // Each step runs only if the one before succeeded, so r keeps the first error. The object is
  // registered before the name is requested, so a call sent to the name finds its handler. The
  // thread starts last: an sd_bus connection is not for use by two threads at once, and from then
  // until the join only serve() touches it.
  explicit NotificationService(const std::string& address) {
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r >= 0) {
      r = sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications",
                                   "org.freedesktop.Notifications", kVtable, this);
    }
    // Waits for the daemon's answer, so once ready() is true a runner can send at once. With no
    // flags it fails if another client holds the name.
    if (r >= 0) r = sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0);
    ready_ = r >= 0;
    if (!ready_) error_ = -r;
    if (ready_) thread_ = std::thread([this] { serve(); });
  }
  ~NotificationService() {
    // Any nonzero count makes the eventfd readable and it stays so, even if serve() is not in
    // poll() yet. The join must come before the bus and the descriptor are closed, since the
    // thread uses both.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stop_fd_, &one, sizeof one);
    // After a failed setup there is no thread to join.
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
    close(stop_fd_);
  }

  bool ready() const { return ready_; }
  // errno of the step that failed.
  int error() const { return error_; }

  // Waits until |n| notifications came; false after |limit|.
  bool wait_for(std::size_t n, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mutex_);
    // The condition is looked at before sleeping, so notifications that came before the call count
    // too.
    return changed_.wait_for(lock, limit, [&] { return got_.size() >= n; });
  }
  // A copy made under the lock, so that the caller can read it while the thread goes on adding.
  std::vector<Notification> got() {
    std::lock_guard lock(mutex_);
    return got_;
  }

 private:
  static int on_notify(sd_bus_message* m, void* self, sd_bus_error*) {
    const char* app = nullptr;
    std::uint32_t replaces = 0;
    const char* icon = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    // Reads the first five arguments and leaves the actions, hints and timeout unread. The
    // pointers lead into the message and end with it, so the strings are copied into got_ below.
    const int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
    if (r < 0) return r;
    auto* service = static_cast<NotificationService*>(self);
    {
      std::lock_guard lock(service->mutex_);
      service->got_.push_back({app, summary, body});
    }
    service->changed_.notify_all();
    // A method call expects an answer; every notification gets the id 1.
    return sd_bus_reply_method_return(m, "u", std::uint32_t{1});
  }

  void serve() {
    for (;;) {
      // Handles everything queued before sleeping: messages already read from the socket no longer
      // make it readable, so poll() could wait with work at hand.
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      // The events are asked for in each round because they depend on whether output is pending.
      // The zeros for revents matter after EINTR, when poll() has filled in nothing and the check
      // below still reads them.
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                       {stop_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) return;
    }
  }

  // Static because sd-bus keeps a pointer to the table and does not copy it.
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", on_notify, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  sd_bus* bus_ = nullptr;
  int stop_fd_ = -1;
  bool ready_ = false;
  int error_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Notification> got_;
  std::thread thread_;
};

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// No command is set, so these actions start no process unless a test adds one.
ActionSettings desktop_action() {
  ActionSettings a;
  a.desktop = true;
  a.cooldown_s = 0;
  return a;
}

class DesktopNotificationTest : public ::testing::Test {
 protected:
  boost::asio::io_context ioc;
  ScratchDir dir = ScratchDir::for_test("actions-bus");
  LogCapture log;
};

TEST_F(DesktopNotificationTest, ReachesTheNotificationServiceEscaped) {
  PrivateBus bus(dir);
  ASSERT_FALSE(bus.address().empty());
  NotificationService service(bus.address());
  ASSERT_TRUE(service.ready()) << std::strerror(service.error());
  ActionRunner runner(ioc.get_executor(), {desktop_action()}, ActionRunner::Options{bus.address()});
  // Markup, a line break and an escape byte in one headline; the second row has an empty headline,
  // so its body is the price line alone.
  runner.offer(testing::squeeze_row("ONYX", "<b>Pilot</b> & more\n\x1b[2Jforged"));
  runner.offer(testing::squeeze_row("PXLA", ""));
  ASSERT_TRUE(service.wait_for(2)) << log.dump();
  const auto got = service.got();
  EXPECT_EQ(got[0].app, "Orvalen");
  EXPECT_EQ(got[0].summary, "ONYX Squeeze, tier A");
  // The first line break is the body's own. The one in the headline and the escape byte each
  // become U+FFFD, which leaves "[2J" as harmless text.
  EXPECT_EQ(got[0].body,
            "$7.51 +5.18%\n&lt;b&gt;Pilot&lt;/b&gt; &amp; more\xEF\xBF\xBD\xEF\xBF\xBD[2Jforged");
  EXPECT_EQ(got[1].summary, "PXLA Squeeze, tier A");
  EXPECT_EQ(got[1].body, "$7.51 +5.18%");
  // The empty string is part of every message, so this counts all lines of the target: nothing at
  // all may be logged.
  EXPECT_EQ(log.count_containing(kTarget, ""), 0u) << log.dump();
}

// The daemon runs but nobody owns the notification name, so it answers with ServiceUnknown. Two
// rows are offered and one line is expected.
TEST_F(DesktopNotificationTest, WithoutAServiceTheFailureIsLoggedOnce) {
  PrivateBus bus(dir);
  ASSERT_FALSE(bus.address().empty());
  ActionRunner runner(ioc.get_executor(), {desktop_action()}, ActionRunner::Options{bus.address()});
  runner.offer(testing::squeeze_row("ONYX"));
  runner.offer(testing::squeeze_row("PXLA"));
  ASSERT_TRUE(log.wait_for(
      kTarget, "desktop notification failed: org.freedesktop.DBus.Error.ServiceUnknown"))
      << log.dump();
  EXPECT_EQ(log.count_containing(kTarget, "desktop notification failed"), 1u) << log.dump();
}

TEST_F(DesktopNotificationTest, WithoutABusOneWarnAndTheCommandStillRuns) {
  const fs::path out = dir / "ran";
  ActionSettings a = desktop_action();
  // Appends, so that the runs for both rows leave their lines in the same file.
  a.command = {"/bin/sh", "-c", "echo \"$ORVALEN_SYMBOL\" >> \"$0\"", out.string()};
  ActionRunner runner(ioc.get_executor(), {a},
                      ActionRunner::Options{"unix:path=" + (dir / "no-bus").string()});
  runner.offer(testing::squeeze_row("ONYX"));
  runner.offer(testing::squeeze_row("PXLA"));
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(out);
    std::string a_line, b_line;
    // While the file is missing or holds fewer than two lines a getline fails, and the wait goes
    // on.
    return std::getline(in, a_line) && std::getline(in, b_line) && runner.running() == 0;
  })) << log.dump();
  EXPECT_EQ(log.count_containing(kTarget, "no session bus for desktop notifications"), 1u)
      << log.dump();
  EXPECT_TRUE(log.has(spdlog::level::warn, kTarget,
                      "no session bus for desktop notifications (No such file or directory): "
                      "they are left out"))
      << log.dump();
}

}  // namespace
}  // namespace orvalen::actions
