#include "app/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/pty_process.h"
#include "support/scratch_dir.h"
#include "types/log_target.h"

namespace orvalen::app {
namespace {

namespace fs = std::filesystem;

// An empty file, or one that can't be opened, gives an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct LogFileTest : ::testing::Test {
  ~LogFileTest() override {
    install_log_sinks({});
    ::unsetenv("NO_COLOR");
  }

  testing_support::ScratchDir scratch = testing_support::ScratchDir::for_test("log-test");
  fs::path dir = scratch.path();
  fs::path path = dir / "orvalen.log";
};

TEST_F(LogFileTest, PlainLinesCarryUtcMicrosecondsLevelTargetAndMessage) {
  ::setenv("NO_COLOR", "1", 1);
  install_log_file(path.string());
  log_target("orvalen_core::ws_consumer").info("WebSocket alerts: connected ({})", "enabled");
  log_target("vantrelle_common::rabbitmq").warn("Consumer stream ended");
  log_target("orvalen_tui").error("Alert channel closed");
  log_target("orvalen_tui").debug("not written: below INFO");

  const std::regex line(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z ( INFO| WARN|ERROR) [a-z_:]+: .*)");
  std::istringstream text(read_all(path));
  std::vector<std::string> lines;
  for (std::string l; std::getline(text, l);) lines.push_back(l);
  // Four lines were logged, but the debug one falls below the threshold.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  // A stamp such as 2025-01-02T03:04:05.678901Z is 27 characters; with the space after it, the
  // level starts at offset 28, padded to five.
  EXPECT_EQ(lines[0].substr(28),
            " INFO orvalen_core::ws_consumer: WebSocket alerts: connected (enabled)");
  EXPECT_EQ(lines[1].substr(28), " WARN vantrelle_common::rabbitmq: Consumer stream ended");
  EXPECT_EQ(lines[2].substr(28), "ERROR orvalen_tui: Alert channel closed");
}

TEST_F(LogFileTest, AppendsToWhatIsThere) {
  ::setenv("NO_COLOR", "1", 1);
  { std::ofstream(path) << "earlier line\n"; }
  install_log_file(path.string());
  log_target("orvalen_tui").info("Orvalen starting");
  std::string text = read_all(path);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);
  EXPECT_NE(text.find("orvalen_tui: Orvalen starting\n"), std::string::npos);
}

TEST_F(LogFileTest, ColoursUnlessNoColorIsSetToSomething) {
  ::setenv("NO_COLOR", "", 1);  // empty counts as unset
  EXPECT_TRUE(log_colour_enabled());
  install_log_file(path.string());
  log_target("orvalen_tui").error("boom");
  std::string text = read_all(path);
  // Code 31 is red and 2 is dim; the message itself stays uncoloured after the last reset.
  EXPECT_NE(text.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << text;
  EXPECT_NE(text.find("\x1b[2morvalen_tui\x1b[0m\x1b[2m:\x1b[0m boom\n"), std::string::npos);

  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(log_colour_enabled());
}

TEST_F(LogFileTest, UnopenableChosenFileCreatesNoDirectory) {
  install_log_file((dir / "missing" / "orvalen.log").string());
  log_target("orvalen_tui").error("goes nowhere");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(LogFileTest, UnopenableChosenFileIsNotReplacedAndTheNoteSaysLoggingIsOff) {
  std::string missing = (dir / "missing" / "orvalen.log").string();
  LogFileOutcome outcome = install_log_file(missing);
  EXPECT_FALSE(outcome.path);
  EXPECT_EQ(outcome.note,
            "Warning: not logging to " + missing + " (No such file or directory); logging is off");
}

TEST_F(LogFileTest, ChosenFileKeepsItsPermissions) {
  { std::ofstream(path) << "earlier line\n"; }
  fs::permissions(path, fs::perms(0640));
  LogFileOutcome outcome = install_log_file(path.string());
  EXPECT_EQ(outcome.path, path.string());
  EXPECT_EQ(outcome.note, "");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
}

struct UserLogCase {
  const char* description;
  const char* state_home;  // nullptr: unset
  const char* home;
  const char* expected;
};

class UserLogPath : public testing::TestWithParam<UserLogCase> {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_STATE_HOME", "HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_P(UserLogPath, FollowsTheStateHomeThenHome) {
  const auto& c = GetParam();
  if (c.state_home) {
    ::setenv("XDG_STATE_HOME", c.state_home, 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
  ::setenv("HOME", c.home, 1);
  EXPECT_EQ(user_log_path(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, UserLogPath,
                         testing::Values(UserLogCase{"StateHome", "/var/state", "/home/u",
                                                     "/var/state/orvalen/orvalen.log"},
                                         UserLogCase{"StateHomeWithSlash", "/var/state/", "/home/u",
                                                     "/var/state/orvalen/orvalen.log"},
                                         UserLogCase{"Unset", nullptr, "/home/u",
                                                     "/home/u/.local/state/orvalen/orvalen.log"},
                                         UserLogCase{"EmptyMeansUnset", "", "/home/u",
                                                     "/home/u/.local/state/orvalen/orvalen.log"},
                                         UserLogCase{"RelativeIsIgnored", "state", "/home/u",
                                                     "/home/u/.local/state/orvalen/orvalen.log"}),
                         [](const auto& info) { return info.param.description; });

// The real program in a pseudo-terminal, in a mount namespace of the test's own with
// a fresh tmpfs on /tmp: whatever it does to /tmp/orvalen.log there touches nothing
// outside. Other users are uid 65534, as planted files' owner or as the program's.
const std::string kBinary = std::string(ORVALEN_BINARY_DIR) + "/orvalen";
constexpr uid_t kNobody = 65534;
constexpr const char* kFirstLine = "orvalen_tui: Using WebSocket consumer\n";

std::string text_of(const fs::path& path) { return read_all(path); }

void plant(const fs::path& path, const std::string& text, mode_t mode, uid_t owner = 0) {
  { std::ofstream(path) << text; }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
}

void make_dir(const fs::path& path, uid_t owner = 0) {
  fs::create_directories(path);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
}

struct Planted {
  std::string path;
  std::string text;  // what it held before the run, and must hold after
};

struct ProgramLogCase {
  const char* description = "";
  void (*setup)() = nullptr;  // plants files in the private /tmp
  std::vector<std::string> options = {};
  const char* config = "";  // appended to the configuration file
  bool as_nobody = false;
  const char* home = "/tmp/home";
  const char* state_home = "";
  const char* note = "";  // the line before the banner; empty for none
  const char* log = "";   // where the lines land; empty when logging is off
  uid_t log_owner = 0;
  std::vector<Planted> untouched = {};
  std::vector<const char*> absent = {};  // never made
  bool fifo_reader = false;              // /tmp/orvalen.log is a FIFO the test reads from
};

void PrintTo(const ProgramLogCase& c, std::ostream* out) { *out << c.description; }

class ProgramLog : public testing::TestWithParam<ProgramLogCase> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace and files of uid 65534";
    original_ns_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    original_cwd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(original_ns_, 0);
    ASSERT_GE(original_cwd_, 0);
    if (::unshare(CLONE_NEWNS) != 0) {
      GTEST_SKIP() << "no mount namespace here (unshare: " << std::strerror(errno) << ")";
    }
    in_namespace_ = true;
    // Private first, or the tmpfs would show in the namespace the test came from.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    // Held open first: the build tree may itself lie under /tmp, which the tmpfs hides.
    const int binary = ::open(kBinary.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(binary, 0) << kBinary << ": " << std::strerror(errno);
    if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
      ::close(binary);
      GTEST_SKIP() << "no tmpfs on /tmp (mount: " << std::strerror(errno) << ")";
    }
    ::umask(022);
    std::ofstream("/tmp/orvalen.toml")
        << "[agent]\n[display]\naudio_alerts = false\nupdate_interval_ms = 100\n"
        << GetParam().config;
    // Uid 65534 may not reach the build tree; it reaches the same binary here.
    make_dir("/tmp/bin");
    { std::ofstream("/tmp/bin/orvalen"); }
    const std::string held = "/proc/self/fd/" + std::to_string(binary);
    const int bound = ::mount(held.c_str(), "/tmp/bin/orvalen", nullptr, MS_BIND, nullptr);
    const int bind_error = errno;
    ::close(binary);
    ASSERT_EQ(bound, 0) << std::strerror(bind_error);
    make_dir("/tmp/home");
    make_dir("/tmp/nobody", kNobody);
  }
  void TearDown() override {
    if (fifo_reader_ >= 0) ::close(fifo_reader_);
    // The namespace, and the tmpfs with it, ends with its last process.
    if (in_namespace_) {
      EXPECT_EQ(::setns(original_ns_, CLONE_NEWNS), 0) << std::strerror(errno);
      EXPECT_EQ(::fchdir(original_cwd_), 0);
    }
    if (original_ns_ >= 0) ::close(original_ns_);
    if (original_cwd_ >= 0) ::close(original_cwd_);
  }

  int original_ns_ = -1;
  int original_cwd_ = -1;
  bool in_namespace_ = false;
  int fifo_reader_ = -1;
};

TEST_P(ProgramLog, IsWrittenOnlyWhereItIsSafe) {
  const ProgramLogCase& c = GetParam();
  if (c.setup) c.setup();
  if (HasFatalFailure()) return;
  if (c.fifo_reader) {
    fifo_reader_ = ::open("/tmp/orvalen.log", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo_reader_, 0);
  }

  std::vector<std::string> argv;
  if (c.as_nobody) {
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  for (const char* word : {"/tmp/bin/orvalen", "--config", "/tmp/orvalen.toml", "--websocket-url",
                           "ws://127.0.0.1:9/api/ws/alerts"}) {
    argv.emplace_back(word);
  }
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  testing_support::PtyProcess program(
      argv,
      {std::string("HOME=") + c.home, std::string("XDG_STATE_HOME=") + c.state_home, "NO_COLOR=1"});
  ASSERT_TRUE(program.wait_for("alerts (standard)", std::chrono::seconds(10))) << program.output();
  program.write("q");
  ASSERT_EQ(program.wait_exit(std::chrono::seconds(10)), 0) << program.output();

  // The note, when there is one, is the first line, before the banner.
  std::string note = *c.note ? std::string(c.note) + "\r\n" : std::string();
  EXPECT_EQ(program.output().rfind(note + "Starting Orvalen\r\n", 0), 0u) << program.output();

  if (*c.log) {
    struct stat st {};
    ASSERT_EQ(::lstat(c.log, &st), 0) << c.log;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, c.log_owner);
    EXPECT_NE(text_of(c.log).find(kFirstLine), std::string::npos) << text_of(c.log);
    // The user's own directory is private too.
    fs::path dir = fs::path(c.log).parent_path();
    if (dir.filename() == "orvalen") {
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(st.st_uid, c.log_owner);
    }
  }
  for (const auto& [path, text] : c.untouched) EXPECT_EQ(text_of(path), text) << path;
  for (const char* path : c.absent) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  if (c.fifo_reader) {
    char byte;
    // Nothing to read and no writer left.
    EXPECT_EQ(::read(fifo_reader_, &byte, 1), 0);
  }
}

constexpr const char* kRootsFile = "/tmp/roots-own";
constexpr const char* kRootsText = "root's own\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramLog,
    testing::Values(
        ProgramLogCase{.description = "FreshDefaultIsMadePrivate",
                       .log = "/tmp/orvalen.log",
                       .absent = {"/tmp/home/.local"}},
        ProgramLogCase{.description = "OwnWiderFileIsAppendedToAndMadePrivate",
                       .setup = [] { plant("/tmp/orvalen.log", "earlier line\n", 0644); },
                       .log = "/tmp/orvalen.log",
                       .absent = {"/tmp/home/.local"}},
        ProgramLogCase{.description = "SymlinkToAFileIsNotFollowed",
                       .setup =
                           [] {
                             plant(kRootsFile, kRootsText, 0600);
                             fs::create_symlink(kRootsFile, "/tmp/orvalen.log");
                           },
                       .note = "Warning: not logging to /tmp/orvalen.log (a symbolic link); "
                               "logging to /tmp/home/.local/state/orvalen/orvalen.log instead",
                       .log = "/tmp/home/.local/state/orvalen/orvalen.log",
                       .untouched = {{kRootsFile, kRootsText}}},
        ProgramLogCase{.description = "DanglingSymlinkMakesNothing",
                       .setup = [] { fs::create_symlink("/tmp/made-by-root", "/tmp/orvalen.log"); },
                       .note = "Warning: not logging to /tmp/orvalen.log (a symbolic link); "
                               "logging to /tmp/home/.local/state/orvalen/orvalen.log instead",
                       .log = "/tmp/home/.local/state/orvalen/orvalen.log",
                       .absent = {"/tmp/made-by-root"}},
        ProgramLogCase{.description = "AnotherUsersFileIsNotUsed",
                       .setup = [] { plant("/tmp/orvalen.log", "theirs\n", 0666, kNobody); },
                       .state_home = "/tmp/state",
                       .note = "Warning: not logging to /tmp/orvalen.log (owned by uid 65534); "
                               "logging to /tmp/state/orvalen/orvalen.log instead",
                       .log = "/tmp/state/orvalen/orvalen.log",
                       .untouched = {{"/tmp/orvalen.log", "theirs\n"}}},
        ProgramLogCase{.description = "HardLinkToAnotherFileIsNotUsed",
                       .setup =
                           [] {
                             plant(kRootsFile, kRootsText, 0600);
                             fs::create_hard_link(kRootsFile, "/tmp/orvalen.log");
                           },
                       .note = "Warning: not logging to /tmp/orvalen.log (2 hard links); "
                               "logging to /tmp/home/.local/state/orvalen/orvalen.log instead",
                       .log = "/tmp/home/.local/state/orvalen/orvalen.log",
                       .untouched = {{kRootsFile, kRootsText}}},
        ProgramLogCase{.description = "FifoWithoutReaderDoesNotHang",
                       .setup = [] { ASSERT_EQ(::mkfifo("/tmp/orvalen.log", 0666), 0); },
                       .note = "Warning: not logging to /tmp/orvalen.log (not a regular file); "
                               "logging to /tmp/home/.local/state/orvalen/orvalen.log instead",
                       .log = "/tmp/home/.local/state/orvalen/orvalen.log"},
        ProgramLogCase{.description = "FifoWithReaderIsNotWrittenTo",
                       .setup = [] { ASSERT_EQ(::mkfifo("/tmp/orvalen.log", 0666), 0); },
                       .note = "Warning: not logging to /tmp/orvalen.log (not a regular file); "
                               "logging to /tmp/home/.local/state/orvalen/orvalen.log instead",
                       .log = "/tmp/home/.local/state/orvalen/orvalen.log",
                       .fifo_reader = true},
        ProgramLogCase{.description = "OrdinaryUserBesideRootsFileLogsInItsHome",
                       .setup = [] { plant("/tmp/orvalen.log", kRootsText, 0644); },
                       .as_nobody = true,
                       .home = "/tmp/nobody",
                       .note = "Warning: not logging to /tmp/orvalen.log (Permission denied); "
                               "logging to /tmp/nobody/.local/state/orvalen/orvalen.log instead",
                       .log = "/tmp/nobody/.local/state/orvalen/orvalen.log",
                       .log_owner = kNobody,
                       .untouched = {{"/tmp/orvalen.log", kRootsText}}},
        ProgramLogCase{
            .description = "UnusableFallbackTurnsLoggingOff",
            .setup =
                [] {
                  fs::create_symlink("/tmp/made-by-root", "/tmp/orvalen.log");
                  make_dir("/tmp/state");
                  make_dir("/tmp/elsewhere");
                  fs::create_directory_symlink("/tmp/elsewhere", "/tmp/state/orvalen");
                },
            .state_home = "/tmp/state",
            .note = "Warning: not logging to /tmp/orvalen.log (a symbolic link) nor to "
                    "/tmp/state/orvalen/orvalen.log (/tmp/state/orvalen: a symbolic link); "
                    "logging is off",
            .absent = {"/tmp/made-by-root", "/tmp/elsewhere/orvalen.log"}},
        ProgramLogCase{
            .description = "FallbackMakesNoDirectoryInAnotherUsersHome",
            .setup = [] { plant("/tmp/orvalen.log", "theirs\n", 0666, kNobody); },
            .home = "/tmp/nobody",
            .note = "Warning: not logging to /tmp/orvalen.log (owned by uid 65534) nor to "
                    "/tmp/nobody/.local/state/orvalen/orvalen.log (/tmp/nobody/.local not made "
                    "in a directory of uid 65534); logging is off",
            .untouched = {{"/tmp/orvalen.log", "theirs\n"}},
            .absent = {"/tmp/nobody/.local"}},
        ProgramLogCase{.description = "ChosenFileIsUsed",
                       .setup = [] { make_dir("/tmp/chosen"); },
                       .options = {"--log-file", "/tmp/chosen/run.log"},
                       .log = "/tmp/chosen/run.log",
                       .absent = {"/tmp/orvalen.log"}},
        ProgramLogCase{.description = "OptionWinsOverTheConfigKey",
                       .options = {"--log-file", "/tmp/from-option.log"},
                       .config = "[log]\nlog_file = \"/tmp/from-config.log\"\n",
                       .log = "/tmp/from-option.log",
                       .absent = {"/tmp/from-config.log", "/tmp/orvalen.log"}},
        ProgramLogCase{.description = "ConfigKeyChoosesTheFile",
                       .config = "[log]\nlog_file = \"/tmp/from-config.log\"\n",
                       .log = "/tmp/from-config.log",
                       .absent = {"/tmp/orvalen.log"}},
        ProgramLogCase{
            .description = "UnsafeChosenFileIsNotReplaced",
            .setup = [] { fs::create_symlink("/tmp/made-by-root", "/tmp/chosen.log"); },
            .options = {"--log-file", "/tmp/chosen.log"},
            .note = "Warning: not logging to /tmp/chosen.log (a symbolic link); logging is off",
            .absent = {"/tmp/made-by-root", "/tmp/orvalen.log", "/tmp/home/.local"}}),
    [](const auto& info) { return info.param.description; });

}  // namespace
}  // namespace orvalen::app
