/*
 * Tests the journal writer: lines are buffered by record(), go out on flush() or once enough have
 * gathered, and pass to the next day's file when the local date changes. Most tests hand the
 * Journal a MemoryFile and keep a shared State, through which they make writes fail and look at
 * what arrived; the log capture shows what was reported. The last tests open real files in a
 * scratch directory to check permissions, appending and the refusal of links and devices.
 */
#include "journal/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "journal/journal_line.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/time_zone.h"

namespace orvalen::journal {
namespace {

namespace fs = std::filesystem;
using vantrelle::testing::LogCapture;

constexpr std::string_view kTarget = "orvalen_tui::journal";

core::AlertRow row(const std::string& symbol) {
  core::AlertRow r;
  r.symbol = symbol;
  // Whole seconds here against the quarter second in at() keep the row's own time distinct from
  // the received time that starts each line.
  r.timestamp = LocalTime{UtcTime{1741957509, 0}, 0};
  r.tier = QualityTier::B;
  return r;
}

// 2025-03-14T13:05:09.250000Z, plus |seconds|.
UtcTime at(std::int64_t seconds = 0) { return UtcTime{1741957509 + seconds, 250'000'000}; }

// A file in memory whose writes fail while |failing| is set, after |room| more bytes.
class MemoryFile final : public JournalFile {
 public:
  // Held by both the test and the MemoryFile, since the file object itself is moved into the
  // Journal and is then out of the test's reach.
  struct State {
    std::vector<std::string> opened;
    std::map<std::string, std::string> files;
    // Counts calls, including those that fail or take only part of the bytes.
    std::size_t writes = 0;
    bool failing = false;
    std::size_t room = 0;  // bytes a failing write still takes first
  };
  explicit MemoryFile(std::shared_ptr<State> state) : state_(std::move(state)) {}

  Result<void, std::string> open(const std::string& path, bool& ends_mid_line) override {
    state_->opened.push_back(path);
    current_ = path;
    // Indexing creates an empty entry for a new path, as opening a new file would; an empty file
    // does not end mid-line.
    const std::string& text = state_->files[path];
    ends_mid_line = !text.empty() && text.back() != '\n';
    return {};
  }
  // While failing, a write first takes up to |room| bytes and reports that short count as a
  // success; only once the room is used up does it return ENOSPC. With 40 bytes of room and a
  // longer buffer, the first call returns 40 and the next one fails.
  Result<std::size_t, int> write(std::string_view bytes) override {
    ++state_->writes;
    if (state_->failing) {
      if (state_->room == 0) return fail(ENOSPC);
      const std::size_t n = std::min(state_->room, bytes.size());
      state_->room -= n;
      state_->files[current_].append(bytes.substr(0, n));
      return n;
    }
    state_->files[current_].append(bytes);
    return bytes.size();
  }

 private:
  std::shared_ptr<State> state_;
  std::string current_;
};

// Newlines are dropped, and a last line without one is still returned, so half a line counts as a
// line here.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct JournalTest : testing::Test {
  Journal open(const std::string& pattern = "j.jsonl", UtcTime now = at()) {
    auto opened = Journal::open(pattern, now, std::make_unique<MemoryFile>(state));
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return std::move(opened).value();
  }
  std::shared_ptr<MemoryFile::State> state = std::make_shared<MemoryFile::State>();
  testing_support::ScopedTimeZone zone{"UTC0"};
};

TEST_F(JournalTest, LinesWaitForAFlushThenGoOutInOneWriteInOrder) {
  Journal journal = open();
  journal.record(row("AAA"), at(0));
  core::NewsContext news;
  news.symbol = "BBB";
  journal.record(news, at(1));
  journal.record(row("CCC"), at(2));
  // Nothing may reach the file before the flush, and then all three lines go in a single call.
  EXPECT_EQ(state->writes, 0u);
  journal.flush();
  EXPECT_EQ(state->writes, 1u);
  auto lines = lines_of(state->files["j.jsonl"]);
  ASSERT_EQ(lines.size(), 3u);
  // The prefix fixes the order of the leading fields and the six-digit fraction: 250000000 ns is
  // written as .250000.
  EXPECT_EQ(
      lines[0].rfind(R"({"received":"2025-03-14T13:05:09.250000Z","type":"Alert","data":{)", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind(
                R"({"received":"2025-03-14T13:05:10.250000Z","type":"NewsContext","data":{)", 0),
            0u)
      << lines[1];
  EXPECT_NE(lines[2].find(R"("symbol":"CCC")"), std::string::npos);
  for (const auto& line : lines) EXPECT_EQ(line.back(), '}');
}

TEST_F(JournalTest, ABurstIsWrittenWithoutWaitingForTheTick) {
  Journal journal = open();
  // Checking both conditions ends the loop either way: if record() writes by itself, the write
  // count stops it, and if it does not, the full buffer does and the check below fails instead of
  // the test hanging.
  while (journal.buffered_bytes() < Journal::kFlushAt && state->writes == 0) {
    journal.record(row("AAA"), at());
  }
  EXPECT_EQ(state->writes, 1u);
  EXPECT_EQ(journal.buffered_bytes(), 0u);
}

TEST_F(JournalTest, AFailingWriteIsLoggedOnceAndTheNextWriteCountsTheLinesLost) {
  LogCapture log;
  Journal journal = open();
  // The room is still 0, so each write fails without taking a byte.
  state->failing = true;
  journal.record(row("AAA"), at());
  journal.record(row("BBB"), at());
  journal.flush();
  journal.record(row("CCC"), at());
  journal.flush();
  // Two lines are lost in the first flush and one in the second; the second failure adds to the
  // count but not to the log.
  EXPECT_EQ(journal.lost_lines(), 3u);
  EXPECT_EQ(
      log.count_containing(kTarget, "Failed to write journal j.jsonl: No space left on device"), 1u)
      << log.dump();

  state->failing = false;
  journal.record(row("DDD"), at());
  journal.flush();
  EXPECT_EQ(log.count(kTarget, "Journal j.jsonl written again; 3 lines lost"), 1u) << log.dump();
  // Reporting the loss starts the count afresh, and the lost lines are not written again: the file
  // holds only DDD.
  EXPECT_EQ(journal.lost_lines(), 0u);
  auto lines = lines_of(state->files["j.jsonl"]);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("symbol":"DDD")"), std::string::npos);
}

// A write cut short leaves half a line; the next line starts on a line of its own, so
// the journal has one bad line and every other whole.
TEST_F(JournalTest, ALineCutShortIsEndedBeforeTheNext) {
  LogCapture log;
  Journal journal = open();
  journal.record(row("AAA"), at());
  journal.flush();
  state->failing = true;
  // The first 40 bytes of the BBB line end just before the closing quote of its received time: 12
  // bytes for the key and colon, then 28 of the 29 for the quoted time.
  state->room = 40;
  journal.record(row("BBB"), at());
  journal.record(row("CCC"), at());
  journal.flush();
  // BBB counts as lost although part of it is in the file.
  EXPECT_EQ(journal.lost_lines(), 2u);
  state->failing = false;
  journal.record(row("DDD"), at());
  journal.flush();
  auto lines = lines_of(state->files["j.jsonl"]);
  ASSERT_EQ(lines.size(), 3u) << state->files["j.jsonl"];
  EXPECT_NE(lines[0].find(R"("symbol":"AAA")"), std::string::npos);
  EXPECT_EQ(lines[1].size(), 40u);
  EXPECT_EQ(lines[2].rfind(R"({"received":)", 0), 0u);
  EXPECT_NE(lines[2].find(R"("symbol":"DDD")"), std::string::npos);
  EXPECT_EQ(log.count(kTarget, "Journal j.jsonl written again; 2 lines lost"), 1u) << log.dump();
}

TEST_F(JournalTest, AFileThatEndsMidLineIsEndedBeforeTheFirstLine) {
  // Text left by an earlier run, without its newline; open() reports this through ends_mid_line.
  state->files["j.jsonl"] = R"({"received":"2025-03-14T13:0)";
  Journal journal = open();
  journal.record(row("AAA"), at());
  journal.flush();
  auto lines = lines_of(state->files["j.jsonl"]);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(R"("symbol":"AAA")"), std::string::npos);
}

TEST_F(JournalTest, ADailyJournalMovesToTheNextFileAtLocalMidnight) {
  zone.use(testing_support::kNewYorkZone);
  // 2025-03-14 23:59:59 in New York (EDT, -4).
  const UtcTime before{1742011199, 0};
  Journal journal = open("j-%Y-%m-%d.jsonl", before);
  EXPECT_EQ(journal.path(), "j-2025-03-14.jsonl");
  journal.record(row("AAA"), before);
  // Two seconds later is 00:00:01 on the 15th. AAA is still buffered at this point and must go to
  // the old file before the new one is opened, as the only explicit flush comes after CCC.
  journal.record(row("BBB"), UtcTime{before.seconds + 2, 0});
  journal.record(row("CCC"), UtcTime{before.seconds + 3, 0});
  journal.flush();
  EXPECT_EQ(journal.path(), "j-2025-03-15.jsonl");
  EXPECT_EQ(state->opened, (std::vector<std::string>{"j-2025-03-14.jsonl", "j-2025-03-15.jsonl"}));
  EXPECT_EQ(lines_of(state->files["j-2025-03-14.jsonl"]).size(), 1u);
  EXPECT_EQ(lines_of(state->files["j-2025-03-15.jsonl"]).size(), 2u);
}

TEST(DatedPath, EveryDateTokenIsReplacedAndOtherPercentSignsKept) {
  testing_support::ScopedTimeZone zone("UTC0");
  // Only the whole year-month-day token is replaced, in directories as well as in the file name;
  // %H stays as it is.
  EXPECT_EQ(dated_path("/j/%Y-%m-%d/a-%Y-%m-%d-%H.jsonl", at()),
            "/j/2025-03-14/a-2025-03-14-%H.jsonl");
  EXPECT_EQ(dated_path("plain.jsonl", at()), "plain.jsonl");
}

// The real file: made 0600, and refused through a symbolic link as the log is.
struct JournalFileTest : testing::Test {
  testing_support::ScratchDir scratch = testing_support::ScratchDir::for_test("journal");
};

TEST_F(JournalFileTest, IsMadePrivateAndAppendedTo) {
  const fs::path path = scratch / "j.jsonl";
  { std::ofstream(path) << "earlier\n"; }
  // The stream above creates the file with a mode that depends on the umask, so it is set
  // explicitly.
  fs::permissions(path, fs::perms(0600));
  auto journal = Journal::open(path.string(), at());
  ASSERT_TRUE(journal) << journal.error();
  journal->record(row("AAA"), at());
  journal->flush();
  // The journal is still open here, so flush() alone must have made the line readable.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().rfind("earlier\n{\"received\":", 0), 0u) << text.str();

  const fs::path fresh = scratch / "new.jsonl";
  ASSERT_TRUE(Journal::open(fresh.string(), at()));
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0600));
}

TEST_F(JournalFileTest, ASymbolicLinkOrADeviceIsRefused) {
  const fs::path target = scratch / "target";
  { std::ofstream(target) << ""; }
  fs::create_symlink(target, scratch / "link.jsonl");
  auto linked = Journal::open((scratch / "link.jsonl").string(), at());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), (scratch / "link.jsonl").string() + ": a symbolic link");
  // A character device, refused at open before any write could fail on it.
  auto device = Journal::open("/dev/full", at());
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error(), "/dev/full: not a regular file");
}

}  // namespace
}  // namespace orvalen::journal
