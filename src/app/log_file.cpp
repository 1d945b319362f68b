/*
 * Decides which file the program logs to, opens it and hands spdlog a sink that appends lines to
 * it. install_log_file drives the rest: it tries the chosen or default path, and only when the
 * default fails does it work out the user's own path, make the directories and open the file
 * there. Failures travel up as text in a Result and end in the outcome's note, so a log that
 * cannot be opened turns logging off instead of stopping the program. The descriptor that comes
 * out passes to the sink, which holds it until it is destroyed.
 */
#include "app/log_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "files/private_file.h"
#include "types/log_target.h"
#include "types/result.h"

namespace orvalen::app {
namespace {

class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colour) : colour_(colour) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    auto since_epoch = msg.time.time_since_epoch();
    // The cast drops the fraction, which the subtraction then leaves over: 1.25 s after the epoch
    // gives secs 1 and micros 250000, printed as 1970-01-01T00:00:01.250000Z.
    auto secs = duration_cast<seconds>(since_epoch);
    auto micros = duration_cast<microseconds>(since_epoch - secs).count();
    std::time_t t = secs.count();
    std::tm tm{};
    gmtime_r(&t, &tm);

    auto out = std::back_inserter(dest);
    if (colour_) fmt::format_to(out, "\x1b[2m");
    fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    if (colour_) fmt::format_to(out, "\x1b[0m");
    fmt::format_to(out, " ");
    if (colour_) fmt::format_to(out, "{}", level_colour(msg.level));
    // The colour codes go out in calls of their own, so their bytes do not count towards the width
    // of five: INFO becomes " INFO" with or without colour.
    fmt::format_to(out, "{:>5}", level_name(msg.level));
    if (colour_) fmt::format_to(out, "\x1b[0m");
    fmt::format_to(out, " ");
    if (colour_) {
      fmt::format_to(out, "\x1b[2m{}\x1b[0m\x1b[2m:\x1b[0m ", msg.logger_name);
    } else {
      fmt::format_to(out, "{}: ", msg.logger_name);
    }
    // The message is copied as it is, not used as a format string, so braces in it print
    // literally.
    dest.append(msg.payload.begin(), msg.payload.end());
    dest.push_back('\n');
  }

  // spdlog clones a formatter when several sinks each need their own; the colour flag is the only
  // state to carry over.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(colour_);
  }

 private:
  static std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
        return "TRACE";
      case spdlog::level::debug:
        return "DEBUG";
      case spdlog::level::info:
        return "INFO";
      case spdlog::level::warn:
        return "WARN";
      // Error and critical both land here and read ERROR; level_colour groups them the same way.
      default:
        return "ERROR";
    }
  }
  static std::string_view level_colour(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
        return "\x1b[35m";
      case spdlog::level::debug:
        return "\x1b[34m";
      case spdlog::level::info:
        return "\x1b[32m";
      case spdlog::level::warn:
        return "\x1b[33m";
      default:
        return "\x1b[31m";
    }
  }

  bool colour_;
};

// Appends whole lines to an open file; the base sink's mutex keeps lines apart.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes over |fd|: the destructor closes it, so the caller must not.
  explicit AppendFileSink(int fd) : fd_(fd) {}
  ~AppendFileSink() override { ::close(fd_); }

 protected:
  // The base sink calls this with its mutex held, which is what lets all threads share buffer_;
  // keeping it between calls reuses its storage.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    buffer_.clear();
    formatter_->format(msg, buffer_);
    const char* data = buffer_.data();
    std::size_t left = buffer_.size();
    // One write may take only part of the line: if 60 of 100 bytes go, data moves on by 60 and
    // left becomes 40. An interrupted call is repeated; any other error, or a write of nothing,
    // drops the rest of the line, since retrying could hold the logging thread forever.
    while (left > 0) {
      ssize_t n = ::write(fd_, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // Nothing to do: sink_it_ hands each line straight to write and keeps none back.
  void flush_() override {}

 private:
  int fd_;
  spdlog::memory_buf_t buffer_;
};

using files::os_error;

// Opens |name| under |dir| to append to, creating it 0600; the reason it is not fit to
// log to otherwise. |make_private| takes group and other permissions off an existing file.
Result<int, std::string> open_log_at(int dir, const std::string& name, bool make_private) {
  return files::open_private_append(dir, name, make_private);
}

// Makes |dir| and its missing parents 0700, but never inside a directory of another
// user: root run with someone's HOME must not leave that user directories of root's.
Result<void, std::string> make_private_dirs(const std::filesystem::path& dir) {
  struct stat st {};
  // Anything that exists ends the climb, whoever owns it; open_user_log checks the type and owner
  // of the last directory itself.
  if (::stat(dir.c_str(), &st) == 0) return {};
  if (int error = errno; error != ENOENT) {
    return fail(fmt::format("{}: {}", dir.string(), os_error(error)));
  }
  std::filesystem::path parent = dir.parent_path();
  // The root is its own parent, which stops the recursion. Parents are made on the way back down:
  // with only /home/u present, .local comes first, then state, then orvalen.
  if (parent != dir) {
    auto made = make_private_dirs(parent);
    if (!made) return made;
  }
  // Asked again because the recursion may have just made the parent, and the first stat left
  // nothing usable in st.
  if (::stat(parent.c_str(), &st) != 0) {
    int error = errno;
    return fail(fmt::format("{}: {}", parent.string(), os_error(error)));
  }
  // For example, uid 0 with HOME=/home/u owned by uid 1000 stops here before making .local.
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("{} not made in a directory of uid {}", dir.string(), st.st_uid));
  }
  // EEXIST counts as success: another process may have made the directory since the stat above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    int error = errno;
    return fail(fmt::format("{}: {}", dir.string(), os_error(error)));
  }
  return {};
}

// The user's own log file at |path|: its directory made when missing, then held
// open and checked, so that the file is opened in the directory that was checked.
Result<int, std::string> open_user_log(const std::string& path) {
  std::filesystem::path file(path);
  std::filesystem::path dir = file.parent_path();
  auto made = make_private_dirs(dir);
  if (!made) return fail(std::move(made).error());
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) {
    int error = errno;
    struct stat st {};
    // Linux answers ENOTDIR both for a link and for a plain file under these flags, so lstat tells
    // them apart; it only picks the message, as the open has failed either way.
    if (error == ENOTDIR && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return fail(fmt::format("{}: a symbolic link", dir.string()));
    }
    return fail(fmt::format("{}: {}", dir.string(), os_error(error)));
  }
  struct stat st {};
  std::string problem;
  if (::fstat(dir_fd, &st) != 0) {
    int error = errno;
    problem = fmt::format("{}: {}", dir.string(), os_error(error));
  } else if (st.st_uid != ::geteuid()) {
    problem = fmt::format("{}: owned by uid {}", dir.string(), st.st_uid);
  }
  // Both failures above meet here so that dir_fd is closed in one place.
  if (!problem.empty()) {
    ::close(dir_fd);
    return fail(std::move(problem));
  }
  // Only the last name is looked up, relative to the held descriptor, so renaming the directory
  // after the check cannot redirect the open.
  auto opened = open_log_at(dir_fd, file.filename().string(), true);
  ::close(dir_fd);
  return opened;
}

std::string home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A zero return with a null found means there is no such user. The strings in entry point into
  // buffer, so the result is copied into a std::string before buffer goes.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_log_formatter(bool colour) {
  return std::make_unique<LineFormatter>(colour);
}

bool log_colour_enabled() {
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour == nullptr || *no_colour == '\0';
}

std::optional<std::string> user_log_path() {
  std::filesystem::path base;
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') {
    base = state;
  } else {
    std::string home = home_directory();
    if (home.empty()) return std::nullopt;
    base = std::filesystem::path(home) / ".local" / "state";
  }
  return (base / "orvalen" / "orvalen.log").string();
}

LogFileOutcome install_log_file(const std::optional<std::string>& chosen) {
  LogFileOutcome outcome;
  const std::string first = chosen.value_or(kLogPath);
  // A chosen file keeps the permissions its owner gave it; the default is ours to keep private.
  auto opened = open_log_at(AT_FDCWD, first, !chosen);
  if (opened) {
    outcome.path = first;
  } else if (chosen) {
    // The user named this file: logging elsewhere would put the log where nobody looks.
    outcome.note =
        fmt::format("Warning: not logging to {} ({}); logging is off", first, opened.error());
  } else if (auto own = user_log_path(); !own) {
    outcome.note = fmt::format(
        "Warning: not logging to {} ({}) and no home directory to log in; logging is off", first,
        opened.error());
  } else if (auto fallback = open_user_log(*own)) {
    outcome.path = *own;
    outcome.note = fmt::format("Warning: not logging to {} ({}); logging to {} instead", first,
                               opened.error(), *own);
    // Moved only now because the note above still needs the first attempt's error, which this
    // overwrites.
    opened = std::move(fallback);
  } else {
    outcome.note = fmt::format("Warning: not logging to {} ({}) nor to {} ({}); logging is off",
                               first, opened.error(), *own, fallback.error());
  }

  std::vector<spdlog::sink_ptr> sinks;
  if (opened) {
    auto sink = std::make_shared<AppendFileSink>(*opened);
    // Set before the sink is installed, so no line goes out in spdlog's default layout.
    sink->set_formatter(make_log_formatter(log_colour_enabled()));
    sinks.push_back(std::move(sink));
  }
  install_log_sinks(std::move(sinks));
  return outcome;
}

}  // namespace orvalen::app
