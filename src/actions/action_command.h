#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "messages/alert_row.h"
#include "types/result.h"

namespace orvalen::actions {

// The variables a command gets about its row, beside the program's own environment
// (a variable of the program with one of these names is replaced):
//   ORVALEN_SYMBOL              symbol
//   ORVALEN_ALERT_TYPE          alert type as the JSON names it, e.g. hod_break
//   ORVALEN_ALERT_TYPE_DISPLAY  alert type as shown, e.g. HOD Break
//   ORVALEN_TIER                A, B or C
//   ORVALEN_PRICE               price, as the JSON writes numbers
//   ORVALEN_MOVE_PERCENT        move in percent, signed
//   ORVALEN_MOVE_AMOUNT         move in dollars, signed
//   ORVALEN_VOLUME              volume in shares
//   ORVALEN_VOLUME_RATIO        volume against its average
//   ORVALEN_TIMESTAMP           the alert's time, RFC 3339
//   ORVALEN_COMPANY_NAME        company name, empty when unknown
//   ORVALEN_HEADLINE            the news headline the row shows, empty without one
//   ORVALEN_HAS_BREAKING_NEWS   true or false
// Values are the placeholders' texts; a NUL becomes U+FFFD.
std::vector<std::string> command_environment(const core::AlertRow& row,
                                             const char* const* base_environment);

// A command started in a session (and so a process group) of its own, with no
// controlling terminal: standard input reads |input| and then ends, standard output
// and error both go to |output| (the read end of a pipe, non-blocking).
struct StartedCommand {
  pid_t pid = -1;
  int pidfd = -1;   // readable once the process has ended; -1 when the kernel has none
  int output = -1;  // close-on-exec
};

// Starts |argv| (argv[0] looked up in PATH unless it holds a '/'), never through a
// shell. The error is an errno value: ENOENT when there is no such program.
Result<StartedCommand, int> start_command(const std::vector<std::string>& argv,
                                          const std::vector<std::string>& environment,
                                          std::string_view input);

// Why a command that ended with wait status |status| failed, or empty when it did not:
// "exit status 3", "killed by signal 9".
std::string failure_of(int status);

// "not found" for ENOENT, otherwise the error's text.
std::string start_failure_text(int error);

}  // namespace orvalen::actions
