#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvalen::testing_support {

// A directory of the test's own, $TMPDIR/orvalen-<tag>-XXXXXX (/tmp without TMPDIR),
// removed with all it holds when this object goes, after a failed assertion too.
// Private files go first, so a removal that fails half-way leaves no key behind.
// Only the process that made it removes it: a forked child's copy leaves it alone.
class ScratchDir {
 public:
  // |tag| may hold any characters; a '/' (as in a parameterised test's name) or other
  // character that is not a letter, digit, '-', '_' or '.' becomes '-', and only its
  // first 40 are kept.
  explicit ScratchDir(std::string_view tag);
  // Tagged "<prefix>-<the running test's name>".
  static ScratchDir for_test(std::string_view prefix);
  ~ScratchDir();
  ScratchDir(ScratchDir&& other) noexcept;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ScratchDir& operator=(ScratchDir&&) = delete;

  // Empty when it could not be made; the test has then failed.
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes |text| to |name| with mode 0600 and removes it before anything else.
  std::filesystem::path write_private(std::string_view name, std::string_view text);

  // Removes the directory now; false, with a failure for the running test, when
  // something stays.
  bool remove();

 private:
  std::filesystem::path path_;
  std::vector<std::filesystem::path> private_files_;
  pid_t owner_ = 0;
};

}  // namespace orvalen::testing_support
