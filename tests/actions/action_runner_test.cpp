/*
 * Starts real child processes through ActionRunner and checks what came of them: the arguments,
 * environment and standard input they got, the processes left afterwards and the lines logged. A
 * test builds settings with command_action, offers rows to a runner, then polls with eventually
 * until running() is back to 0 and the expected files are there. No test runs the io_context, so
 * children must be started, watched and reaped without the test's thread turning that loop. The
 * recording script and the shell lines that write pids rename their output into place, so once a
 * test sees such a file it is complete.
 */
#include "actions/action_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "messages/message_json.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "test_rows.h"

namespace orvalen::actions {
namespace {

namespace fs = std::filesystem;
using orvalen::testing_support::ScratchDir;
using vantrelle::testing::LogCapture;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "orvalen_actions";

// Waits for |done| to hold, looking every few milliseconds; false after |limit|.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  // A steady clock, so that a change of the system time neither cuts the wait short nor stretches
  // it.
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the deadline is looked at, so it is evaluated at least once even
  // with a limit of 0.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A file that can't be opened reads as empty text, so a caller that must tell missing from empty
// has to check that the file exists first.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// NUL ends a value rather than separating two: "a\0\0b" gives {"a", ""}, and the unterminated "b"
// is dropped. Values may therefore hold spaces and line breaks and still come back whole.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  return parts;
}

// What one run of the recording script saw.
struct Record {
  std::vector<std::string> argv;  // without the record path
  std::map<std::string, std::string> env;
  std::string stdin_text;
};

// A script that writes its arguments, its ORVALEN_* variables and its standard input
// under <dir>/run.<pid>, each value NUL-terminated, and moves the record in place last.
class Recorder {
 public:
  explicit Recorder(const ScratchDir& dir) : dir_(dir.path()) {
    script_ = dir_ / "record.sh";
    // The stream is a temporary, closed at the end of this statement; Linux refuses to execute a
    // file that is still open for writing. In the script, only names are taken from env and each
    // value is read from the shell's own variable, because a value with a line break would be
    // split by a line-wise read. cat returns at end of file, so the record appears only after
    // standard input was closed.
    std::ofstream(script_) << R"(#!/bin/sh
out="$1/run.$$"
shift
mkdir "$out.tmp"
for a in "$@"; do printf '%s\0' "$a"; done > "$out.tmp/argv"
env | grep -a '^ORVALEN_' | cut -d= -f1 | while read -r name; do
  eval "value=\${$name}"
  printf '%s\0%s\0' "$name" "$value"
done > "$out.tmp/env"
cat > "$out.tmp/stdin"
mv "$out.tmp" "$out"
)";
    // A newly created file has no execute bit, and running it would end in "Permission denied", as
    // the not_executable case below does.
    fs::permissions(script_, fs::perms::owner_all);
  }

  // The command that records; |arguments| may hold placeholders.
  std::vector<std::string> command(std::vector<std::string> arguments) const {
    // The directory becomes the script's $1, which it shifts away. command({"{symbol}"}) is thus
    // recorded for ONYX as argv {"ONYX"}.
    std::vector<std::string> argv{script_.string(), dir_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
  }

  // Can be called while commands run. The order is that of the directory, which is unspecified, so
  // tests with several runs compare multisets.
  std::vector<Record> records() const {
    std::vector<Record> all;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      // "run.123" is taken; "run.123.tmp" is still being written and is left for a later call. The
      // script itself and other files of the test share the directory and are passed over.
      if (name.rfind("run.", 0) != 0 || name.find(".tmp") != std::string::npos) continue;
      Record r;
      r.argv = split_nul(read_file(entry.path() / "argv"));
      const auto env = split_nul(read_file(entry.path() / "env"));
      // Names and values alternate; the bound i + 1 leaves out a name that has no value after it.
      for (std::size_t i = 0; i + 1 < env.size(); i += 2) r.env[env[i]] = env[i + 1];
      r.stdin_text = read_file(entry.path() / "stdin");
      all.push_back(std::move(r));
    }
    return all;
  }

 private:
  fs::path dir_;
  fs::path script_;
};

ActionSettings command_action(std::vector<std::string> command) {
  ActionSettings a;
  a.command = std::move(command);
  // No cooldown, so that repeated offers in a test are not held back; the cooldown tests set their
  // own.
  a.cooldown_s = 0;
  return a;
}

// Gone, or a zombie waiting for a parent that no longer cares.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The second field is the program's name in parentheses and may itself hold spaces or ')', hence
  // the last ')'. In "42 (sh) Z 1" it is at 6 and the state letter at 8. If the process vanished
  // between the open and the read, the line is empty and this says false; the next poll finds no
  // file.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// "<leader pid> <child pid>" from a file a command writes, once it is there.
std::pair<pid_t, pid_t> read_pids(const fs::path& path) {
  // A file that is missing or holds no numbers leaves both pids at 0.
  std::istringstream in(read_file(path));
  pid_t leader = 0;
  pid_t child = 0;
  in >> leader >> child;
  return {leader, child};
}

// A shell line that starts a child in the background, writes "<own pid> <child pid>"
// to the file given as $0 and waits.
constexpr const char* kForkAndWait =
    "sleep 1000 & echo \"$$ $!\" > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; wait";

class ActionRunnerTest : public ::testing::Test {
 protected:
  boost::asio::io_context ioc;
  ScratchDir dir = ScratchDir::for_test("actions");
  // Must follow dir, since its constructor writes the script there.
  Recorder recorder{dir};
  LogCapture log;
};

TEST_F(ActionRunnerTest, RunsForMatchingRowsOnlyWithArgumentsEnvironmentAndJson) {
  ActionSettings a =
      command_action(recorder.command({"{symbol}", "{alert_type_display} ${price}"}));
  // Lower case here and "ONYX" in the row: the filter has to match regardless of case.
  a.filter.symbols = {"onyx"};
  ActionRunner runner(ioc.get_executor(), {a});
  const core::AlertRow other = testing::squeeze_row("PXLA");
  const core::AlertRow onyx = testing::squeeze_row("ONYX");
  // The result says whether a bell is to ring, not whether the row matched, so it is false for the
  // matching row too: this action has no bell.
  EXPECT_FALSE(runner.offer(other));
  EXPECT_FALSE(runner.offer(onyx));
  // Waiting for running() to reach 0, and not just for a first record, lets a command wrongly
  // started for PXLA finish as well and be counted below.
  ASSERT_TRUE(eventually([&] { return runner.running() == 0 && !recorder.records().empty(); }))
      << log.dump();

  const auto records = recorder.records();
  ASSERT_EQ(records.size(), 1u);
  const Record& r = records.front();
  // One template argument stays one argument although its value holds a space, and the '$' before
  // the brace is plain text.
  EXPECT_EQ(r.argv, (std::vector<std::string>{"ONYX", "Squeeze $7.51"}));
  EXPECT_EQ(r.stdin_text, core::alert_row_json(onyx));
  EXPECT_EQ(r.env.at("ORVALEN_SYMBOL"), "ONYX");
  EXPECT_EQ(r.env.at("ORVALEN_ALERT_TYPE"), "squeeze");
  EXPECT_EQ(r.env.at("ORVALEN_ALERT_TYPE_DISPLAY"), "Squeeze");
  EXPECT_EQ(r.env.at("ORVALEN_TIER"), "A");
  EXPECT_EQ(r.env.at("ORVALEN_PRICE"), "7.51");
  EXPECT_EQ(r.env.at("ORVALEN_MOVE_PERCENT"), "5.18");
  EXPECT_EQ(r.env.at("ORVALEN_HEADLINE"), "Onyxa lands a pilot");
  EXPECT_EQ(r.env.at("ORVALEN_HAS_BREAKING_NEWS"), "true");
  EXPECT_EQ(log.count_containing(kTarget, "failed"), 0u) << log.dump();
}

TEST_F(ActionRunnerTest, HostileSymbolAndHeadlineAreOnlyText) {
  // The symbol and headline hold commands that create canary and delete keep. If a shell parsed
  // either value, one of the two paths would show it.
  const fs::path canary = dir / "PWNED";
  const fs::path keep = dir / "keep";
  fs::create_directory(keep);
  const std::string symbol = "$(touch " + canary.string() + ")";
  const std::string headline = "; rm -rf " + keep.string() + " `touch " + canary.string() +
                               "` \"double\" 'single' $HOME\nsecond line\r\n|| touch " +
                               canary.string() + " &";
  ActionRunner runner(ioc.get_executor(),
                      {command_action(recorder.command({"{symbol}", "[{news_headline}]"}))});
  const core::AlertRow row = testing::squeeze_row(symbol, headline);
  runner.offer(row);
  ASSERT_TRUE(eventually([&] { return runner.running() == 0 && !recorder.records().empty(); }))
      << log.dump();

  EXPECT_FALSE(fs::exists(canary));
  EXPECT_TRUE(fs::exists(keep));
  const Record r = recorder.records().front();
  EXPECT_EQ(r.argv, (std::vector<std::string>{symbol, "[" + headline + "]"}));
  EXPECT_EQ(r.env.at("ORVALEN_SYMBOL"), symbol);
  EXPECT_EQ(r.env.at("ORVALEN_HEADLINE"), headline);
  EXPECT_EQ(r.stdin_text, core::alert_row_json(row));
}

// The shell waits for a sleep of 1000 s, so within the test only the timeout can end it. The sleep
// is the shell's child and not the runner's, so its end shows that the kill reached the whole
// group.
TEST_F(ActionRunnerTest, KilledAtItsTimeoutWithItsWholeGroup) {
  const fs::path pids = dir / "pids";
  ActionSettings a = command_action({"/bin/sh", "-c", kForkAndWait, pids.string()});
  a.timeout_s = 1;
  ActionRunner runner(ioc.get_executor(), {a});
  runner.offer(testing::squeeze_row("ONYX"));
  ASSERT_TRUE(eventually([&] { return fs::exists(pids); })) << log.dump();
  const auto [leader, child] = read_pids(pids);
  // Pid 0 has no /proc entry and would count as gone, so the check further down would pass without
  // a process behind it.
  ASSERT_GT(child, 0);
  ASSERT_TRUE(log.wait_for(kTarget, "\"/bin/sh\" failed for ONYX: killed after its timeout of 1 s"))
      << log.dump();
  EXPECT_TRUE(eventually([&] { return process_gone(leader) && process_gone(child); }));
  EXPECT_EQ(runner.running(), 0u);
}

// Here the shell does not wait: it exits with status 0 and leaves the sleep behind in its group.
// Ending that leftover must not be reported as a failure of the command.
TEST_F(ActionRunnerTest, WhatTheCommandLeftInItsGroupEndsWithIt) {
  const fs::path pids = dir / "pids";
  ActionRunner runner(
      ioc.get_executor(),
      {command_action({"/bin/sh", "-c",
                       "sleep 1000 & echo \"$$ $!\" > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"",
                       pids.string()})});
  runner.offer(testing::squeeze_row("ONYX"));
  ASSERT_TRUE(eventually([&] { return fs::exists(pids) && runner.running() == 0; })) << log.dump();
  const auto [leader, child] = read_pids(pids);
  EXPECT_TRUE(eventually([&] { return process_gone(child); }));
  EXPECT_EQ(log.count_containing(kTarget, "failed"), 0u) << log.dump();
}

TEST_F(ActionRunnerTest, StoppingKillsRunningCommandsByGroup) {
  const fs::path pids = dir / "pids";
  ActionSettings a = command_action({"/bin/sh", "-c", kForkAndWait, pids.string()});
  // Far longer than the 20 s eventually() waits, so the timeout can't be what ends the processes.
  a.timeout_s = 3600;
  // Held by pointer so that the test can destroy the runner while its command is still running.
  auto runner = std::make_unique<ActionRunner>(ioc.get_executor(), std::vector{a});
  runner->offer(testing::squeeze_row("ONYX"));
  ASSERT_TRUE(eventually([&] { return fs::exists(pids); })) << log.dump();
  const auto [leader, child] = read_pids(pids);
  runner.reset();
  EXPECT_TRUE(eventually([&] { return process_gone(leader) && process_gone(child); }));
}

TEST_F(ActionRunnerTest, BeyondMaxRunningMatchesAreDroppedAndCounted) {
  // The commands loop until this file exists, so the first two keep their places for as long as
  // the test needs them.
  const fs::path gate = dir / "gate";
  ActionSettings a = command_action(
      {"/bin/sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done", gate.string()});
  a.max_running = 2;
  auto runner = std::make_unique<ActionRunner>(ioc.get_executor(), std::vector{a});
  for (const char* symbol : {"A1", "A2", "A3", "A4", "A5"})
    runner->offer(testing::squeeze_row(symbol));
  // Both counts are expected as soon as offer() returns, with no wait: A1 and A2 run, A3 to A5 are
  // dropped.
  EXPECT_EQ(runner->running(), 2u);
  EXPECT_EQ(runner->dropped(), 3u);
  ASSERT_TRUE(log.wait_for(kTarget, "matches dropped")) << log.dump();

  // Once the two have ended there is room again.
  std::ofstream(gate).put('x');
  ASSERT_TRUE(eventually([&] { return runner->running() == 0; })) << log.dump();
  // The gate file is still there, so this command ends at once; an unchanged dropped() shows that
  // it was let in.
  runner->offer(testing::squeeze_row("A6"));
  EXPECT_EQ(runner->dropped(), 3u);
  ASSERT_TRUE(eventually([&] { return runner->running() == 0; })) << log.dump();
  // Destroyed before the log is read, because the drops not yet reported are said at the stop.
  runner.reset();

  // One line at once, and at most one more at the stop: together they count all three.
  std::uint64_t said = 0;
  std::size_t lines = 0;
  for (const auto& line : log.lines()) {
    const std::size_t at = line.message.find(" matches dropped, 2 commands were already running");
    if (line.target != kTarget || at == std::string::npos) continue;
    ++lines;
    EXPECT_EQ(line.level, spdlog::level::warn);
    // Steps back from the phrase to the start of its number. In "x 12 matches dropped" |at| is 4,
    // the space before it is at 1, so start is 2 and the number is "12". Without an earlier space
    // rfind gives npos, and adding 1 wraps to 0, the start of the message.
    const std::size_t start = line.message.rfind(' ', at - 1) + 1;
    said += std::stoull(line.message.substr(start, at - start));
  }
  EXPECT_EQ(said, 3u) << log.dump();
  EXPECT_LE(lines, 2u);
}

// Of the five offers only the first ONYX and the first PXLA run; the other three fall within the
// hour. The multiset would show a symbol that ran twice.
TEST_F(ActionRunnerTest, CooldownHoldsPerSymbol) {
  ActionSettings a = command_action(recorder.command({"{symbol}"}));
  a.cooldown_s = 3600;
  ActionRunner runner(ioc.get_executor(), {a});
  for (const char* symbol : {"ONYX", "ONYX", "PXLA", "ONYX", "PXLA"}) {
    runner.offer(testing::squeeze_row(symbol));
  }
  ASSERT_TRUE(eventually([&] { return runner.running() == 0 && recorder.records().size() == 2; }))
      << log.dump();
  std::multiset<std::string> symbols;
  for (const Record& r : recorder.records()) symbols.insert(r.argv.at(0));
  EXPECT_EQ(symbols, (std::multiset<std::string>{"ONYX", "PXLA"}));
}

TEST_F(ActionRunnerTest, ReloadKeepsRunningCommandsAndTheCooldownOfAnUnchangedAction) {
  ActionSettings a = command_action(recorder.command({"{symbol}"}));
  a.cooldown_s = 3600;
  ActionRunner runner(ioc.get_executor(), {a});
  runner.offer(testing::squeeze_row("ONYX"));
  // Equal settings are the same action, so its cooldown carries on. The first command may still be
  // running at this point, and its record must turn up all the same.
  runner.replace({a});
  runner.offer(testing::squeeze_row("ONYX"));  // still cooling: the same action
  ActionSettings changed = a;
  // The added argument makes the action a different one and also marks its run: the records have
  // one and two arguments.
  changed.command.push_back("changed");
  runner.replace({changed});
  runner.offer(testing::squeeze_row("ONYX"));  // a new action: its own cooldown
  ASSERT_TRUE(eventually([&] { return runner.running() == 0 && recorder.records().size() == 2; }))
      << log.dump();
  std::multiset<std::size_t> sizes;
  for (const Record& r : recorder.records()) sizes.insert(r.argv.size());
  EXPECT_EQ(sizes, (std::multiset<std::size_t>{1, 2}));
}

// The same symbol twice in a row must ring twice. The row is of tier A, which passes a minimum of
// B; the copy set to C does not.
TEST_F(ActionRunnerTest, BellRingsForEveryMatchingRow) {
  ActionSettings bell;
  bell.bell = true;
  bell.filter.min_tier = QualityTier::B;
  ActionRunner runner(ioc.get_executor(), {bell});
  core::AlertRow low = testing::squeeze_row("ONYX");
  low.tier = QualityTier::C;
  EXPECT_TRUE(runner.offer(testing::squeeze_row("ONYX")));
  EXPECT_TRUE(runner.offer(testing::squeeze_row("ONYX")));
  EXPECT_FALSE(runner.offer(low));
}

TEST_F(ActionRunnerTest, OutputGoesToTheLogEscaped) {
  ActionRunner runner(
      ioc.get_executor(),
      {command_action({"/bin/sh", "-c", "printf 'hello\\033[2J\\n'; echo bad >&2"})});
  runner.offer(testing::squeeze_row("ONYX"));
  ASSERT_TRUE(log.wait_for(kTarget, "wrote:")) << log.dump();
  // The escape byte and the line breaks appear spelled out, so output can't act on a terminal that
  // shows the log or break a log line in two. Standard output and standard error share one entry,
  // in the order written.
  EXPECT_EQ(log.count(kTarget, "action command \"/bin/sh\" for ONYX wrote: hello\\x1b[2J\\nbad\\n"),
            1u)
      << log.dump();
}

TEST_F(ActionRunnerTest, LongOutputIsCutWithItsSize) {
  ActionRunner runner(ioc.get_executor(),
                      {command_action({"/bin/sh", "-c", "head -c 100000 /dev/zero | tr '\\0' x"})});
  runner.offer(testing::squeeze_row("ONYX"));
  ASSERT_TRUE(log.wait_for(kTarget, "wrote:")) << log.dump();
  // The first 200 bytes are kept, then an ellipsis and the size of the whole output, so the runner
  // has to count past what it logs.
  EXPECT_EQ(log.count(kTarget, "action command \"/bin/sh\" for ONYX wrote: " +
                                   std::string(200, 'x') + "\xE2\x80\xA6 (100000 bytes)"),
            1u)
      << log.dump();
}

struct FailureCase {
  // Becomes the end of the test's name, so letters, digits and underscores only.
  std::string name;
  std::vector<std::string> command;
  std::string expected;  // the WARN's message
};

class FailingCommand : public ActionRunnerTest,
                       public ::testing::WithParamInterface<FailureCase> {};

// The failure is said, and the other action for the same row still runs.
TEST_P(FailingCommand, IsLoggedAndChangesNothingElse) {
  // Both actions match the row, and the failing one comes first, so the record can only come from
  // the second.
  ActionRunner runner(ioc.get_executor(), {command_action(GetParam().command),
                                           command_action(recorder.command({"{symbol}"}))});
  runner.offer(testing::squeeze_row("ONYX"));
  ASSERT_TRUE(log.wait_for(kTarget, "failed")) << log.dump();
  ASSERT_TRUE(eventually([&] { return runner.running() == 0 && recorder.records().size() == 1; }))
      << log.dump();
  EXPECT_TRUE(log.has(spdlog::level::warn, kTarget, GetParam().expected)) << log.dump();
}

// A bare name is searched for in PATH while one with a slash is used as it stands; both must say
// "not found". In the signal case $$ is the shell's own pid, so it kills itself. /etc/passwd
// exists but has no execute bit, which gives the system's own error text instead.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailingCommand,
    ::testing::Values(
        FailureCase{"not_found_in_path",
                    {"orvalen-no-such-program", "{symbol}"},
                    "action command \"orvalen-no-such-program\" failed for ONYX: not found"},
        FailureCase{"not_found_at_path",
                    {"/nonexistent/orvalen-prog"},
                    "action command \"/nonexistent/orvalen-prog\" failed for ONYX: not found"},
        FailureCase{"exit_status",
                    {"/bin/sh", "-c", "exit 3"},
                    "action command \"/bin/sh\" failed for ONYX: exit status 3"},
        FailureCase{"killed_by_signal",
                    {"/bin/sh", "-c", "kill -TERM $$"},
                    "action command \"/bin/sh\" failed for ONYX: killed by signal 15 (SIGTERM)"},
        FailureCase{"not_executable",
                    {"/etc/passwd"},
                    "action command \"/etc/passwd\" failed for ONYX: Permission denied"}),
    [](const auto& info) { return info.param.name; });

// Each check that finds a terminal adds a word to the file, so empty means none did. Opening
// /dev/tty fails for a process without a controlling terminal. The redirection creates the file
// before the checks run, which is why the test also waits for running() to be 0.
TEST_F(ActionRunnerTest, StandardInputIsNeverTheTerminal) {
  const fs::path out = dir / "tty";
  ActionRunner runner(ioc.get_executor(),
                      {command_action({"/bin/sh", "-c",
                                       "{ [ -t 0 ] && echo stdin; [ -t 1 ] && echo stdout; "
                                       "(: < /dev/tty) 2>/dev/null && echo tty; true; } > \"$0\"",
                                       out.string()})});
  runner.offer(testing::squeeze_row("ONYX"));
  ASSERT_TRUE(eventually([&] { return fs::exists(out) && runner.running() == 0; })) << log.dump();
  EXPECT_EQ(read_file(out), "");
}

}  // namespace
}  // namespace orvalen::actions
