// The real binary in a real terminal emulator (tmux), at the pane's shell as a user runs
// it, against a WebSocket alert service on loopback: what is on screen and in the
// scrollback after alerts, resizes, keys, Ctrl+Z and the way out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/alert_messages.h"
#include "support/scratch_dir.h"
#include "support/tmux_session.h"
#include "ws_service/ws_service.h"

namespace orvalen {
namespace {

using namespace std::chrono_literals;
using testing_support::alert_message;
using testing_support::count_of;
using testing_support::news_message;
using testing_support::ScratchDir;
using testing_support::TmuxSession;

const std::string kBinary = std::string(ORVALEN_BINARY_DIR) + "/orvalen";
constexpr auto kDeadline = 15s;
constexpr const char* kBoxTop = "┌─ ALERTS";
constexpr const char* kFooterStart = "└";

std::vector<std::string> lines_of(const std::string& screen) {
  std::vector<std::string> lines;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first row line of the box: the one below the column header.
std::string top_row(const std::string& screen) {
  auto lines = lines_of(screen);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].find("(ALRT)") != std::string::npos) return lines[i + 1];
  }
  return "";
}

bool shows_on_top(const std::string& screen, const std::string& symbol) {
  return top_row(screen).find(" " + symbol + " ") != std::string::npos;
}

bool one_box(const std::string& screen) {
  return count_of(screen, kBoxTop) == 1 && count_of(screen, kFooterStart) == 1;
}

// The last line with anything on it is the shell's prompt (trailing blanks are not
// captured).
bool at_prompt(const std::string& screen) {
  auto lines = lines_of(screen);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return !lines.empty() && lines.back() == "$";
}

struct Case {
  std::string name;
  std::size_t columns;
  std::size_t lines;
  std::vector<std::string> args;  // beyond the configuration and the service
  enum class Start { Foreground, Background, BackgroundUnstoppable } start = Start::Foreground;
  std::function<void(class TerminalProgramTest&)> run;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class TerminalProgramTest : public testing::TestWithParam<Case> {
 public:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    config_ = (dir_ / "orvalen.toml").string();
    std::ofstream(config_)
        << "[agent]\n[display]\naudio_alerts = false\nupdate_interval_ms = 100\n";

    auto service = feed::WsService::start(ioc_.get_executor(), feed::WsServiceConfig{});
    ASSERT_TRUE(service) << (service ? "" : service.error());
    service_ = std::move(service).value();
    io_thread_ = std::thread([this] { ioc_.run(); });

    const Case& c = GetParam();
    tmux_ = std::make_unique<TmuxSession>(
        c.columns, c.lines, std::vector<std::string>{"bash", "--norc", "--noprofile", "-i"},
        std::vector<std::string>{"PS1=$ ", "HOME=" + dir_.string(), "HISTFILE=/dev/null"});
    ASSERT_TRUE(tmux_->started());
    ASSERT_TRUE(wait(at_prompt, "the shell's prompt"));
  }

  void TearDown() override {
    tmux_.reset();
    work_.reset();
    ioc_.stop();
    if (io_thread_.joinable()) io_thread_.join();
  }

  // Starts the program at the shell and waits for its first box.
  void start_program() {
    const Case& c = GetParam();
    std::string line = kBinary + " --config " + config_ + " --log-file " +
                       (dir_ / "orvalen.log").string() + " --websocket-url " +
                       service_->url("/api/ws/alerts");
    for (const auto& a : c.args) line += " " + a;
    if (c.start == Case::Start::BackgroundUnstoppable) {
      // Nothing can stop it in the background, so it cannot wait there for fg.
      ASSERT_TRUE(tmux_->type_line("(trap '' TTOU; exec " + line + ") &"));
      return;
    }
    if (c.start == Case::Start::Background) {
      ASSERT_TRUE(tmux_->type_line("stty -g > " + path("before")));
      ASSERT_TRUE(tmux_->type_line(line + " &"));
      ASSERT_TRUE(wait([](const std::string& s) { return s.find("[1] ") != std::string::npos; },
                       "the background job's number"));
      ASSERT_TRUE(tmux_->type_line("fg"));
    } else {
      ASSERT_TRUE(tmux_->type_line(line));
    }
    ASSERT_TRUE(wait([](const std::string& s) { return count_of(s, kBoxTop) == 1; }, "the box"));
    // Connected: an alert sent now is shown.
    ASSERT_TRUE(wait_connected());
  }

  // Sends alerts until one is shown; the service takes clients as they come.
  bool wait_connected() {
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      service_->broadcast_text(alert_message("CNCT"));
      if (tmux_->wait_for_screen([](const std::string& s) { return shows_on_top(s, "CNCT"); },
                                 200ms)) {
        return true;
      }
    }
    ADD_FAILURE() << "never connected:\n" << tmux_->screen();
    return false;
  }

  void send_alert(const std::string& symbol) { service_->broadcast_text(alert_message(symbol)); }
  void send_news(const std::string& symbol, const std::string& headline) {
    service_->broadcast_text(news_message(symbol, headline));
  }

  bool wait(const std::function<bool(const std::string&)>& ready, const std::string& what) {
    std::string last;
    if (tmux_->wait_for_screen(ready, kDeadline, &last)) return true;
    ADD_FAILURE() << "no " << what << " on screen:\n" << last;
    return false;
  }
  bool wait_top(const std::string& symbol) {
    return wait([&](const std::string& s) { return shows_on_top(s, symbol); }, symbol + " on top");
  }
  bool wait_text(const std::string& text) {
    return wait([&](const std::string& s) { return s.find(text) != std::string::npos; },
                "\"" + text + "\"");
  }
  bool keys(const std::vector<std::string>& names) { return tmux_->send_keys(names); }
  std::size_t history() {
    auto size = tmux_->history_size();
    EXPECT_TRUE(size.has_value());
    return size.value_or(0);
  }
  // Quits with |key| and waits for the farewell and the prompt after it.
  void quit_with(const std::string& key) {
    ASSERT_TRUE(keys({key}));
    ASSERT_TRUE(wait(
        [](const std::string& s) {
          auto at = s.find("Orvalen stopped");
          return at != std::string::npos && at_prompt(s.substr(at));
        },
        "farewell and prompt"));
  }

  TmuxSession& tmux() { return *tmux_; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  ScratchDir scratch_ = ScratchDir::for_test("terminal");
  std::filesystem::path dir_ = scratch_.path();
  std::string config_;
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(ioc_);
  std::thread io_thread_;
  std::unique_ptr<feed::WsService> service_;
  std::unique_ptr<TmuxSession> tmux_;
};

// Alerts one after another, each waited for on screen: the box stays one box, in place.
void alerts_keep_one_box_and_flat_scrollback(TerminalProgramTest& t) {
  std::size_t before = t.history();
  for (const char* symbol : {"ALFA", "BRVO", "CHRL", "DLTA", "ECHO", "FXTR", "GOLF", "HOTL"}) {
    t.send_alert(symbol);
    ASSERT_TRUE(t.wait_top(symbol));
    EXPECT_TRUE(one_box(t.tmux().screen())) << t.tmux().screen();
  }
  EXPECT_EQ(t.history(), before);
  t.quit_with("q");
}

void short_terminal_shows_the_rows_that_fit(TerminalProgramTest& t) {
  alerts_keep_one_box_and_flat_scrollback(t);
}

void resizes_leave_one_box(TerminalProgramTest& t) {
  // A resize may push into the scrollback the lines a shorter terminal has no room for,
  // and at most the box's height more; frames drawn after it push nothing.
  constexpr std::size_t kBoxHeight = 3 * 2 + 4;
  struct Size {
    std::size_t columns, lines;
  };
  std::size_t lines = t.GetParam().lines;
  int n = 0;
  for (Size size : {Size{80, 24}, Size{110, 14}, Size{120, 30}}) {
    std::size_t before = t.history();
    ASSERT_TRUE(t.tmux().resize(size.columns, size.lines));
    std::string symbol = "RSZ" + std::to_string(++n);
    t.send_alert(symbol);
    ASSERT_TRUE(t.wait_top(symbol));
    std::size_t after = t.history();
    std::size_t lost = lines > size.lines ? lines - size.lines : 0;
    EXPECT_LE(after, before + lost + kBoxHeight)
        << "at " << size.columns << "x" << size.lines << ", from " << before << ":\n"
        << t.tmux().screen();
    lines = size.lines;

    t.send_alert(symbol + "B");
    ASSERT_TRUE(t.wait_top(symbol + "B"));
    EXPECT_TRUE(one_box(t.tmux().screen())) << t.tmux().screen();
    EXPECT_EQ(t.history(), after);
  }
  t.quit_with("q");
}

void auto_wrap_is_back_after_quitting(TerminalProgramTest& t) {
  t.quit_with("q");
  ASSERT_TRUE(t.tmux().type_line("printf 'W%.0s' $(seq 100); echo"));
  std::string wrapped = std::string(80, 'W') + "\n" + std::string(20, 'W') + "\n";
  ASSERT_TRUE(t.wait_text(wrapped));
}

void pause_holds_the_rows(TerminalProgramTest& t) {
  t.send_alert("ALFA");
  ASSERT_TRUE(t.wait_top("ALFA"));
  ASSERT_TRUE(t.keys({"Space"}));
  ASSERT_TRUE(t.wait_text("paused"));
  t.send_alert("BRVO");
  t.send_alert("CHRL");
  ASSERT_TRUE(t.wait_text("paused, 2 new"));
  EXPECT_TRUE(shows_on_top(t.tmux().screen(), "ALFA")) << t.tmux().screen();
  ASSERT_TRUE(t.keys({"Space"}));
  ASSERT_TRUE(t.wait_top("CHRL"));
  EXPECT_EQ(t.tmux().screen().find("paused"), std::string::npos) << t.tmux().screen();
  t.quit_with("q");
}

void down_three_times_shows_the_fourth_newest(TerminalProgramTest& t) {
  for (const char* symbol : {"ALFA", "BRVO", "CHRL", "DLTA", "ECHO", "FXTR"}) t.send_alert(symbol);
  ASSERT_TRUE(t.wait_top("FXTR"));
  ASSERT_TRUE(t.keys({"Down", "Down", "Down"}));
  ASSERT_TRUE(t.wait_top("CHRL"));
  EXPECT_NE(t.tmux().screen().find("rows 4-6 of"), std::string::npos) << t.tmux().screen();
  t.quit_with("q");
}

void enter_shows_the_whole_headline(TerminalProgramTest& t) {
  const std::string headline =
      "Alfa Dynamics signs a long term supply deal with a major carmaker covering five "
      "years of parts closingword";
  t.send_alert("ALFA");
  ASSERT_TRUE(t.wait_top("ALFA"));
  t.send_news("ALFA", headline);
  ASSERT_TRUE(t.wait_text(">> Alfa Dynamics"));
  EXPECT_EQ(t.tmux().screen().find("closingword"), std::string::npos) << t.tmux().screen();
  ASSERT_TRUE(t.keys({"Enter"}));
  ASSERT_TRUE(t.wait_text("closingword"));
  EXPECT_TRUE(one_box(t.tmux().screen())) << t.tmux().screen();
  ASSERT_TRUE(t.keys({"Enter"}));
  ASSERT_TRUE(
      t.wait([](const std::string& s) { return s.find("closingword") == std::string::npos; },
             "the rows again"));
  t.quit_with("q");
}

void question_mark_lists_the_keys(TerminalProgramTest& t) {
  ASSERT_TRUE(t.keys({"?"}));
  ASSERT_TRUE(t.wait(
      [](const std::string& s) {
        return s.find("Ctrl+L") != std::string::npos &&
               s.find("redraw the screen") != std::string::npos &&
               s.find("Ctrl+Z") != std::string::npos && s.find("pause") != std::string::npos;
      },
      "the keys"));
  EXPECT_TRUE(one_box(t.tmux().screen())) << t.tmux().screen();
  // Any key closes it.
  ASSERT_TRUE(t.keys({"x"}));
  ASSERT_TRUE(t.wait_top("CNCT"));
  t.quit_with("q");
}

void ctrl_z_suspends_and_fg_brings_the_box_back(TerminalProgramTest& t) {
  ASSERT_TRUE(t.keys({"C-z"}));
  ASSERT_TRUE(t.wait(
      [](const std::string& s) {
        return s.find("Stopped") != std::string::npos && count_of(s, kBoxTop) == 0 &&
               s.rfind("$ ") != std::string::npos;
      },
      "the shell's prompt after Ctrl+Z"));
  ASSERT_TRUE(t.tmux().type_line("fg"));
  ASSERT_TRUE(t.wait(one_box, "the box after fg"));
  // Live again, and the keys are read in raw mode again.
  t.send_alert("BACK");
  ASSERT_TRUE(t.wait_top("BACK"));
  EXPECT_TRUE(one_box(t.tmux().screen())) << t.tmux().screen();
  t.quit_with("q");
}

void esc_alone_quits(TerminalProgramTest& t) { t.quit_with("Escape"); }

// Started with &, it waits for fg; after quitting, the shell's terminal settings are
// those it had before.
void background_start_waits_for_fg(TerminalProgramTest& t) {
  // Nothing was printed over the shell while it waited.
  std::string screen = t.tmux().screen();
  auto fg = screen.find("\n$ fg\n");
  ASSERT_NE(fg, std::string::npos) << screen;
  EXPECT_GT(screen.find("Starting Orvalen"), fg) << screen;
  t.send_alert("ALFA");
  ASSERT_TRUE(t.wait_top("ALFA"));
  t.quit_with("q");
  ASSERT_TRUE(t.tmux().type_line("stty -g > " + t.path("after") + "; cmp -s " + t.path("before") +
                                 " " + t.path("after") + " && echo SETTINGS-KEPT"));
  ASSERT_TRUE(t.wait_text("\nSETTINGS-KEPT"));
}

void background_start_that_cannot_wait_is_refused(TerminalProgramTest& t) {
  ASSERT_TRUE(t.wait_text("Orvalen needs the terminal in the foreground"));
  ASSERT_TRUE(t.tmux().type_line("wait %1; echo \"status $?\""));
  ASSERT_TRUE(t.wait_text("status 1"));
  EXPECT_EQ(t.tmux().screen().find("Starting Orvalen"), std::string::npos) << t.tmux().screen();
}

const Case kCases[] = {
    {"AlertsAt80x24", 80, 24, {}, Case::Start::Foreground, alerts_keep_one_box_and_flat_scrollback},
    {"SixteenLineBoxIn12Lines",
     120,
     12,
     {"-n", "6"},
     Case::Start::Foreground,
     short_terminal_shows_the_rows_that_fit},
    {"ThreeResizes", 120, 40, {}, Case::Start::Foreground, resizes_leave_one_box},
    {"AutoWrapBackAfterQuit",
     80,
     24,
     {},
     Case::Start::Foreground,
     auto_wrap_is_back_after_quitting},
    {"PauseAndResume", 120, 40, {}, Case::Start::Foreground, pause_holds_the_rows},
    {"DownThreeTimes",
     120,
     40,
     {},
     Case::Start::Foreground,
     down_three_times_shows_the_fourth_newest},
    {"EnterShowsDetails", 120, 40, {}, Case::Start::Foreground, enter_shows_the_whole_headline},
    {"HelpListsKeys", 120, 40, {"-n", "8"}, Case::Start::Foreground, question_mark_lists_the_keys},
    {"CtrlZAndFg",
     120,
     40,
     {},
     Case::Start::Foreground,
     ctrl_z_suspends_and_fg_brings_the_box_back},
    {"EscQuits", 120, 40, {}, Case::Start::Foreground, esc_alone_quits},
    {"BackgroundStart", 120, 40, {}, Case::Start::Background, background_start_waits_for_fg},
    {"BackgroundStartThatCannotStop",
     120,
     40,
     {},
     Case::Start::BackgroundUnstoppable,
     background_start_that_cannot_wait_is_refused},
};

TEST_P(TerminalProgramTest, Shows) {
  start_program();
  if (HasFatalFailure()) return;
  GetParam().run(*this);
}

INSTANTIATE_TEST_SUITE_P(InTmux, TerminalProgramTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace orvalen
