#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvalen::testing_support {

// A real terminal emulator for what a pseudo-terminal alone cannot show (wrapping,
// scrollback): one tmux server of its own (its own socket name, no configuration file)
// with one pane running |command|, started detached at |columns| x |lines|.
class TmuxSession {
 public:
  TmuxSession(std::size_t columns, std::size_t lines, const std::vector<std::string>& command,
              const std::vector<std::string>& env = {});
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  bool started() const { return started_; }

  // The visible screen, one line per row (wrapped lines stay apart).
  std::string screen() const;
  // Lines scrolled off the top of the pane.
  std::optional<std::size_t> history_size() const;
  // tmux send-keys: each argument a key name ("Enter", "C-z", "Escape") or text; with
  // |literal| the arguments are sent as text.
  bool send_keys(const std::vector<std::string>& keys, bool literal = false) const;
  // Types |line| and Enter, as a user at the pane's shell.
  bool type_line(const std::string& line) const;
  bool resize(std::size_t columns, std::size_t lines) const;
  // Whether the pane's command still runs.
  bool pane_dead() const;

  // Looks at the screen until |ready| holds or |timeout| passes; the last screen seen
  // is left in |last| when given.
  bool wait_for_screen(const std::function<bool(const std::string&)>& ready,
                       std::chrono::milliseconds timeout, std::string* last = nullptr) const;

 private:
  // Runs tmux with |args| on this session's server; its standard output, or nullopt
  // when it fails.
  std::optional<std::string> tmux(const std::vector<std::string>& args) const;

  std::string socket_;
  bool started_ = false;
};

// How many times |needle| occurs in |text|.
std::size_t count_of(const std::string& text, const std::string& needle);

}  // namespace orvalen::testing_support
