/*
 * Checks ScratchDir's naming, file modes and removal against the real file system. Most tests copy
 * the path out of an inner scope and look for it after the scope has ended, since the destructor's
 * removal is what they are testing. The harder cases are a fatal failure, directories without
 * permissions and a forked child.
 */
#include "support/scratch_dir.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace orvalen::testing_support {
namespace {

namespace fs = std::filesystem;

// Points TMPDIR somewhere for the test's life and puts the old value back.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const fs::path& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Empty when TMPDIR was not set, so the destructor unsets it again instead of leaving an empty
  // value.
  std::optional<std::string> old_;
};

TEST(ScratchDir, IsMadeUnderTmpdirAndRemovedWithAllItHolds) {
  ScratchDir outer("scratch-outer");
  ASSERT_FALSE(outer.path().empty());
  // Declared after outer, so it is destroyed first and TMPDIR is restored before the directory it
  // names is removed.
  ScopedTmpdir tmpdir(outer.path());
  fs::path made;
  {
    ScratchDir dir("Suite/Row");
    made = dir.path();
    ASSERT_FALSE(made.empty());
    // A '/' kept from the tag would have put the directory one level deeper, or made mkdtemp fail.
    EXPECT_EQ(made.parent_path(), outer.path());
    EXPECT_EQ(made.filename().string().rfind("orvalen-Suite-Row-", 0), 0u) << made;
    fs::create_directories(dir / "a" / "b");
    std::ofstream(dir / "a" / "b" / "file") << "text";
    // Removal must delete the link itself and not follow it; the /usr/bin check below would notice
    // if it did.
    fs::create_symlink("/", dir / "a" / "root");
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(fs::is_empty(outer.path()));
  EXPECT_TRUE(fs::exists("/usr/bin"));
}

TEST(ScratchDir, ForTheRunningTestCarriesItsName) {
  ScratchDir dir = ScratchDir::for_test("support");
  EXPECT_EQ(
      dir.path().filename().string().rfind("orvalen-support-ForTheRunningTestCarriesItsName-", 0),
      0u)
      << dir.path();
}

TEST(ScratchDir, KeepsTheFirstFortyCharactersOfALongTag) {
  // The tag has 61 characters; the cut at 40 keeps 30 a's, the '-' that replaces the slash, and 9
  // b's.
  ScratchDir dir(std::string(30, 'a') + "/" + std::string(30, 'b'));
  EXPECT_EQ(dir.path().filename().string().rfind(
                "orvalen-" + std::string(30, 'a') + "-" + std::string(9, 'b') + "-", 0),
            0u)
      << dir.path();
  // The fixed parts make 15 characters, so the whole name has 55.
  EXPECT_EQ(dir.path().filename().string().size(), std::string("orvalen--XXXXXX").size() + 40);
}

TEST(ScratchDir, WritesPrivateFilesReadableByTheOwnerOnly) {
  fs::path key;
  {
    ScratchDir dir("scratch-key");
    key = dir.write_private("key.pem", "secret\n");
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits too, so an unexpected one also fails the check.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string text;
    std::getline(std::ifstream(key), text);
    EXPECT_EQ(text, "secret");
  }
  EXPECT_FALSE(fs::exists(key));
}

// Gone when the test fails before its end.
TEST(ScratchDir, IsRemovedAfterAFatalFailure) {
  // Static because EXPECT_FATAL_FAILURE runs its statement in another function, which cannot use
  // this test's local variables.
  static fs::path made;
  EXPECT_FATAL_FAILURE(
      {
        ScratchDir dir("scratch-fails");
        made = dir.path();
        dir.write_private("key.pem", "secret\n");
        FAIL() << "failed on purpose";
      },
      "failed on purpose");
  ASSERT_FALSE(made.empty());
  EXPECT_FALSE(fs::exists(made));
}

TEST(ScratchDir, RemovesWhatItsTestMadeUnreadable) {
  fs::path made;
  {
    ScratchDir dir("scratch-locked");
    made = dir.path();
    fs::create_directories(dir / "locked" / "inner");
    std::ofstream(dir / "locked" / "inner" / "file") << "text";
    // The inner directory is locked first; once the outer one has no permissions, an ordinary user
    // cannot reach what is inside.
    fs::permissions(dir / "locked" / "inner", fs::perms::none);
    fs::permissions(dir / "locked", fs::perms::none);
  }
  EXPECT_FALSE(fs::exists(made));
}

// A forked child that removes (or ends with destructors run) leaves the parent's
// directory to the parent.
TEST(ScratchDir, BelongsToTheProcessThatMadeIt) {
  ScratchDir dir("scratch-parent");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // In the child, remove() returns true without deleting anything and keeps path_, so the
  // existence check still has a path to test. _exit skips destructors and the rest of the test
  // run.
  if (pid == 0) _exit(dir.remove() && fs::exists(dir.path()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::is_directory(dir.path()));
  // Copied because a successful remove() clears the path that path() refers to.
  const fs::path made = dir.path();
  EXPECT_TRUE(dir.remove());
  EXPECT_FALSE(fs::exists(made));
}

}  // namespace
}  // namespace orvalen::testing_support
