/*
 * Makes a uniquely named directory under the temporary directory and deletes it, with its
 * contents, on destruction. The constructor leaves path_ empty when it fails, and remove() takes
 * an empty path_ as nothing to do, which also covers moved-from and already removed objects.
 * Errors go through report() instead of being thrown, so the destructor can turn a failed removal
 * into a test failure.
 */
#include "support/scratch_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

namespace orvalen::testing_support {

namespace fs = std::filesystem;

namespace {

bool in_a_test() { return testing::UnitTest::GetInstance()->current_test_info() != nullptr; }

// A failure of the running test; outside one (a static's destructor at exit) a line on
// standard error, which is all there is to tell.
void report(const std::string& what) {
  if (in_a_test()) {
    ADD_FAILURE() << what;
  } else {
    std::fprintf(stderr, "%s\n", what.c_str());
  }
}

constexpr std::size_t kMaxTag = 40;

std::string file_name_part(std::string_view tag) {
  std::string part(tag);
  for (char& c : part) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
    if (!kept) c = '-';
  }
  // Short enough that a socket's path inside stays within sun_path's 108 bytes.
  if (part.size() > kMaxTag) part.resize(kMaxTag);
  return part;
}

}  // namespace

ScratchDir::ScratchDir(std::string_view tag) : owner_(::getpid()) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    report("no temporary directory: " + ec.message());
    return;
  }
  // mkdtemp overwrites the X's in place, so pattern holds the real name once it succeeds.
  std::string pattern = (base / ("orvalen-" + file_name_part(tag) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    report("cannot make " + pattern + ": " + std::strerror(errno));
    return;
  }
  path_ = pattern;
}

ScratchDir ScratchDir::for_test(std::string_view prefix) {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string tag(prefix);
  if (info != nullptr) tag += std::string("-") + info->name();
  return ScratchDir(tag);
}

// A moved-from path is only valid but unspecified, so exchange empties it; otherwise the source's
// destructor could delete the directory the new object holds.
ScratchDir::ScratchDir(ScratchDir&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      private_files_(std::move(other.private_files_)),
      owner_(other.owner_) {}

ScratchDir::~ScratchDir() { remove(); }

fs::path ScratchDir::write_private(std::string_view name, std::string_view text) {
  const fs::path file = path_ / name;
  // Recorded before the file exists, so a partly written one is still removed early.
  private_files_.push_back(file);
  // The mode is given at creation, so there is no moment when others could read the text, and
  // O_EXCL refuses a name already there.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    report("cannot make " + file.string() + ": " + std::strerror(errno));
    return file;
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      report("cannot write " + file.string() + ": " + std::strerror(errno));
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return file;
}

bool ScratchDir::remove() {
  if (path_.empty() || owner_ != ::getpid()) return true;
  std::error_code ec;
  for (const fs::path& file : private_files_) {
    // fs::remove also returns false for a file that is already gone; ec tells the two cases apart.
    if (!fs::remove(file, ec) && ec) report("cannot remove " + file.string() + ": " + ec.message());
  }
  private_files_.clear();
  fs::remove_all(path_, ec);
  if (ec) {
    // A test may have taken a directory's permissions away: give them back, try again.
    std::error_code walk;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, walk);
    for (auto it = fs::recursive_directory_iterator(path_, walk);
         !walk && it != fs::recursive_directory_iterator(); it.increment(walk)) {
      std::error_code ignored;
      // Rights are added before increment() descends into the directory. Links are skipped because
      // fs::permissions follows them and would change a target outside the tree.
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
    ec.clear();
    fs::remove_all(path_, ec);
  }
  // path_ stays set on failure, so a later call, the destructor's at the latest, tries again.
  if (ec) {
    report("cannot remove " + path_.string() + ": " + ec.message());
    return false;
  }
  path_.clear();
  return true;
}

}  // namespace orvalen::testing_support
