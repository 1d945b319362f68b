#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "messages/alert_row.h"
#include "messages/news_context.h"
#include "types/date_time.h"
#include "types/result.h"

namespace orvalen::journal {

// Where the journal's bytes go: one file at a time, named by path.
class JournalFile {
 public:
  virtual ~JournalFile() = default;
  // Makes the file at |path| the one written from now on, creating it when missing.
  // |ends_mid_line| is set when what it holds does not end with a newline.
  virtual Result<void, std::string> open(const std::string& path, bool& ends_mid_line) = 0;
  // Writes some of |bytes| (at least one unless it fails): how many, or the system's
  // error number.
  virtual Result<std::size_t, int> write(std::string_view bytes) = 0;
};

// Files opened as the log is (no symbolic link, a regular file of ours with one link,
// created 0600), written with plain blocking writes.
std::unique_ptr<JournalFile> private_journal_file();

// Appends one JSON line per alert row and news context to a file, "%Y-%m-%d" in its
// path giving a file per local date (of each line's received time). Lines are kept in
// memory and written by flush(), and by record() once kFlushAt bytes wait. A failing
// write (or open) drops the lines it held and is logged once; the next write that
// succeeds logs how many lines were lost. A line a failing write left half-written is
// ended before the next one, so only that line is torn.
class Journal {
 public:
  // Opens the file for |now|'s date; the error names the path and the reason.
  static Result<Journal, std::string> open(std::string pattern, UtcTime now,
                                           std::unique_ptr<JournalFile> file);
  static Result<Journal, std::string> open(std::string pattern, UtcTime now) {
    return open(std::move(pattern), now, private_journal_file());
  }

  void record(const core::AlertRow& row, UtcTime received);
  void record(const core::NewsContext& news, UtcTime received);
  // Writes every line held.
  void flush();

  std::size_t buffered_bytes() const { return buffer_.size(); }
  // Lines dropped since the last write that succeeded.
  std::uint64_t lost_lines() const { return lost_; }
  // The file written now.
  const std::string& path() const { return path_; }

  // Bytes held before record() writes them without waiting for the tick.
  static constexpr std::size_t kFlushAt = 64 * 1024;

 private:
  Journal(std::string pattern, std::unique_ptr<JournalFile> file)
      : pattern_(std::move(pattern)), file_(std::move(file)) {}
  // Switches to the file of |received|'s date when that is another one.
  void follow_date(UtcTime received);
  void open_current();
  void after_append();
  void drop_buffer(const std::string& reason);

  std::string pattern_;
  std::unique_ptr<JournalFile> file_;
  std::string path_;
  bool daily_ = false;
  bool open_ = false;
  // The local day of the open file, as [day_start_, day_end_) in Unix seconds.
  std::int64_t day_start_ = 0;
  std::int64_t day_end_ = 0;
  std::string buffer_;
  bool ends_mid_line_ = false;
  std::uint64_t lost_ = 0;
  bool failing_ = false;
};

}  // namespace orvalen::journal
