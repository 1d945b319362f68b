#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/command_line.h"
#include "app/journal_start.h"
#include "app/run_loop.h"
#include "app/settings.h"
#include "events/alert_channel.h"
#include "events/shutdown_signal.h"
#include "filter/alert_filter.h"
#include "journal/journal.h"
#include "journal/line_output.h"

namespace orvalen::app {

enum class PipeEnd { SourceEnded, Stopped, ReaderGone, WriteFailed };

// Writes each row |rules|' filter lets through and each news context to |out| as one
// journal line, offers those rows to its actions, and records everything in its journal
// (when there is one) before the filter; a signal of |reloads| (SIGUSR1, watched on the
// loop's own strand; none: no reload) reloads the filter and the actions,
// until the alert channel closes, the reader goes (EPIPE) or a write fails. A reader
// that takes nothing holds the loop until it reads again or |shutdown| is raised;
// alerts go on arriving meanwhile and are recorded. Lines go out after each pass
// when |out| is per line; otherwise on each |tick| and every kFlushAt bytes.
// Runs on a strand (it races its waits with the shutdown signal).
boost::asio::awaitable<PipeEnd> pipe_loop(core::AlertReceiver& alerts, journal::LineOutput& out,
                                          AlertRules& rules, boost::asio::signal_set* reloads,
                                          core::ShutdownReceiver& shutdown,
                                          boost::asio::steady_timer::duration tick);

// The program in pipe mode (--output jsonl), from the banner on: the banner and every
// warning on standard error, the history and then each alert as a journal line on
// standard output. Returns the exit status: 0 when the source ends, on SIGINT or
// SIGTERM and when the reader closes the pipe.
boost::asio::awaitable<int> run_pipe_mode(boost::asio::io_context& ioc, const Args& args,
                                          Settings& settings, JournalStart& start);

}  // namespace orvalen::app
