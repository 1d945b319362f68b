/*
 * Drives a private tmux server by running one short client process per command. The constructor
 * starts a detached session on its own socket, the other methods send commands to it through
 * tmux(), and the destructor kills the server. Nothing is cached between calls, so each query sees
 * the pane as it is at that moment, and wait_for_screen() polls.
 */
#include "support/tmux_session.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/piped_process.h"

namespace orvalen::testing_support {

namespace {

std::atomic<int> sessions{0};

}  // namespace

// The process id keeps test programs running side by side apart, and the counter keeps sessions
// within one program apart, as in "orvalen-test-4242-0" and then "orvalen-test-4242-1".
TmuxSession::TmuxSession(std::size_t columns, std::size_t lines,
                         const std::vector<std::string>& command,
                         const std::vector<std::string>& env)
    : socket_("orvalen-test-" + std::to_string(::getpid()) + "-" +
              std::to_string(sessions.fetch_add(1))) {
  std::vector<std::string> args{"new-session",           "-d", "-x",
                                std::to_string(columns), "-y", std::to_string(lines)};
  for (const auto& assignment : env) {
    args.push_back("-e");
    args.push_back(assignment);
  }
  // The command goes last because tmux takes what follows its options as the command to run.
  args.insert(args.end(), command.begin(), command.end());
  started_ = tmux(args).has_value();
  // The pane keeps what was printed after its command ends, and its size is the one
  // asked for, whatever clients attach.
  if (started_) started_ = tmux({"set-option", "-g", "remain-on-exit", "on"}).has_value();
}

TmuxSession::~TmuxSession() { (void)tmux({"kill-server"}); }

std::optional<std::string> TmuxSession::tmux(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"/usr/bin/tmux", "-L", socket_, "-f", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  PipedProcess process(argv);
  if (!process.started()) return std::nullopt;
  // A non-zero exit and a run past ten seconds both come back as nullopt.
  if (process.finish(0, std::chrono::seconds(10)) != 0) return std::nullopt;
  return process.out();
}

// A failed capture reads as an empty screen.
std::string TmuxSession::screen() const { return tmux({"capture-pane", "-p"}).value_or(""); }

std::optional<std::size_t> TmuxSession::history_size() const {
  auto text = tmux({"display-message", "-p", "#{history_size}"});
  if (!text) return std::nullopt;
  // stoul stops at the newline after the digits, and throws when there are no digits.
  try {
    return static_cast<std::size_t>(std::stoul(*text));
  } catch (...) {
    return std::nullopt;
  }
}

bool TmuxSession::send_keys(const std::vector<std::string>& keys, bool literal) const {
  std::vector<std::string> args{"send-keys"};
  if (literal) args.push_back("-l");
  args.insert(args.end(), keys.begin(), keys.end());
  return tmux(args).has_value();
}

bool TmuxSession::type_line(const std::string& line) const {
  // Sent literally, so a line such as "Enter" is typed out rather than pressed as a key.
  return send_keys({line}, true) && send_keys({"Enter"});
}

bool TmuxSession::resize(std::size_t columns, std::size_t lines) const {
  return tmux({"resize-window", "-x", std::to_string(columns), "-y", std::to_string(lines)})
      .has_value();
}

bool TmuxSession::pane_dead() const {
  // True once the command has ended. A failed query counts as not dead.
  return tmux({"display-message", "-p", "#{pane_dead}"}).value_or("") == "1\n";
}

bool TmuxSession::wait_for_screen(const std::function<bool(const std::string&)>& ready,
                                  std::chrono::milliseconds timeout, std::string* last) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string seen = screen();
    bool ok = ready(seen);
    if (last != nullptr) *last = seen;
    if (ok) return true;
    // Checked after the look, so even a zero timeout examines the screen once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Each look is a tmux client run; between two, the pane gets its turn.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search resumes one character on, so overlapping hits count: "aa" occurs twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace orvalen::testing_support
