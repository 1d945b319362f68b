/*
 * Keeps journal lines in memory and appends them to a file that follows the local date. record()
 * lets follow_date() switch files, then adds its line to buffer_, which flush() writes out;
 * flush() also tries again to open a file that could not be opened before. A failed open or write
 * sets failing_ and a flush that writes everything clears it, so a spell of trouble logs one error
 * and one closing warning, with lost_ counting the lines dropped in between.
 */
#include "journal/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "files/private_file.h"
#include "journal/journal_line.h"
#include "types/log_target.h"

namespace orvalen::journal {
namespace {

spdlog::logger& journal_log() { return log_target("orvalen_tui::journal"); }

class PrivateFile final : public JournalFile {
 public:
  ~PrivateFile() override { close(); }

  Result<void, std::string> open(const std::string& path, bool& ends_mid_line) override {
    auto opened = files::open_private_append(AT_FDCWD, path, false);
    if (!opened) return fail(std::move(opened).error());
    // The old descriptor is closed only once the new file is open, so a failed open leaves fd_ as
    // it was.
    close();
    fd_ = *opened;
    ends_mid_line = false;
    struct stat st {};
    char last = '\n';
    if (::fstat(fd_, &st) == 0 && st.st_size > 0 && ::pread(fd_, &last, 1, st.st_size - 1) == 1) {
      ends_mid_line = last != '\n';
    }
    return {};
  }

  Result<std::size_t, int> write(std::string_view bytes) override {
    for (;;) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      // A write that takes no bytes counts as an I/O error; otherwise the loop in flush() could go
      // on forever.
      return fail(n < 0 ? errno : EIO);
    }
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// The local day holding |instant|, as Unix seconds [start, end).
std::pair<std::int64_t, std::int64_t> local_day(UtcTime instant) {
  const std::time_t seconds = instant.seconds;
  std::tm tm{};
  ::localtime_r(&seconds, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  // Copied before mktime() adjusts |tm|. Each end is converted by itself, so a day on which the
  // clocks change can last 23 or 25 hours.
  std::tm next = tm;
  const std::int64_t start = std::mktime(&tm);
  next.tm_mday += 1;
  const std::int64_t end = std::mktime(&next);
  return {start, std::max(end, start + 1)};
}

}  // namespace

std::unique_ptr<JournalFile> private_journal_file() { return std::make_unique<PrivateFile>(); }

Result<Journal, std::string> Journal::open(std::string pattern, UtcTime now,
                                           std::unique_ptr<JournalFile> file) {
  Journal journal(std::move(pattern), std::move(file));
  journal.daily_ = is_daily(journal.pattern_);
  journal.path_ = dated_path(journal.pattern_, now);
  std::tie(journal.day_start_, journal.day_end_) = local_day(now);
  auto opened = journal.file_->open(journal.path_, journal.ends_mid_line_);
  if (!opened) return fail(journal.path_ + ": " + std::move(opened).error());
  journal.open_ = true;
  return journal;
}

void Journal::record(const core::AlertRow& row, UtcTime received) {
  // This comes before the line is added, or the flush in follow_date() would put the line in the
  // old day's file.
  follow_date(received);
  append_alert_line(buffer_, received, row);
  after_append();
}

void Journal::record(const core::NewsContext& news, UtcTime received) {
  follow_date(received);
  append_news_line(buffer_, received, news);
  after_append();
}

void Journal::after_append() {
  if (buffer_.size() >= kFlushAt) flush();
}

void Journal::follow_date(UtcTime received) {
  // A time before day_start_ switches files as well, so a late line goes to the file of its own
  // day.
  if (!daily_ || (received.seconds >= day_start_ && received.seconds < day_end_)) return;
  // What is held belongs to the day before.
  flush();
  std::string next = dated_path(pattern_, received);
  std::tie(day_start_, day_end_) = local_day(received);
  if (next == path_ && open_) return;
  path_ = std::move(next);
  open_ = false;
  open_current();
}

void Journal::open_current() {
  auto opened = file_->open(path_, ends_mid_line_);
  if (opened) {
    open_ = true;
    return;
  }
  if (!failing_) {
    journal_log().error("Failed to open journal {}: {}", path_, opened.error());
    failing_ = true;
  }
}

void Journal::drop_buffer(const std::string& reason) {
  // Each line held ends with a newline, so counting newlines counts lines; a line cut in two
  // counts by the half that remains.
  lost_ += static_cast<std::uint64_t>(std::count(buffer_.begin(), buffer_.end(), '\n'));
  buffer_.clear();
  if (!failing_) {
    journal_log().error("Failed to write journal {}: {}", path_, reason);
    failing_ = true;
  }
}

void Journal::flush() {
  if (buffer_.empty()) return;
  if (!open_) open_current();
  // The lines are dropped, not kept for later, so the buffer cannot grow without end while the
  // file stays unopened.
  if (!open_) {
    lost_ += static_cast<std::uint64_t>(std::count(buffer_.begin(), buffer_.end(), '\n'));
    buffer_.clear();
    return;
  }
  // A line left torn ends here, so that the lines after it stay whole.
  const bool ended_torn = ends_mid_line_;
  if (ended_torn) buffer_.insert(buffer_.begin(), '\n');
  std::size_t done = 0;
  while (done < buffer_.size()) {
    auto written = file_->write(std::string_view(buffer_).substr(done));
    if (!written) {
      // A line cut off in the middle is lost too, and is ended before the next one.
      ends_mid_line_ = done == 0 ? ended_torn : buffer_[done - 1] != '\n';
      // Removes what reached the file, or the added newline if nothing did, as that is no lost
      // line. With "a1\nb2\n" and 4 bytes written, "2\n" remains: one line is lost, and the file
      // ends after "b", so the next flush starts with a newline. ends_mid_line_ has to be set
      // first, as it reads the bytes erased here.
      buffer_.erase(0, done == 0 && ended_torn ? 1 : done);
      drop_buffer(files::os_error(written.error()));
      return;
    }
    // Holds |done| within the buffer even if a JournalFile reports more than it was given.
    done += std::min(*written, buffer_.size() - done);
  }
  buffer_.clear();
  ends_mid_line_ = false;
  if (failing_) {
    journal_log().warn("Journal {} written again; {} lines lost", path_, lost_);
    failing_ = false;
    lost_ = 0;
  }
}

}  // namespace orvalen::journal
