/*
 * Drives PipedProcess with small shell scripts and checks captured text, exit statuses and time
 * limits. Tests of a long-running child wait for its "ready" line first, so the script is known to
 * be under way before finish() is called.
 */
#include "support/piped_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace orvalen::testing_support {
namespace {

using namespace std::chrono_literals;

// PipedProcess can be neither copied nor moved; returning a prvalue builds it directly in the
// caller's variable.
PipedProcess shell(const char* script, bool new_session = false) {
  return PipedProcess({"/bin/sh", "-c", script}, new_session);
}

TEST(PipedProcess, KeepsEachStreamApartAndGivesTheExitStatus) {
  auto child = shell("echo out; echo err >&2; read line || echo no-input; exit 3");
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.finish(0, 30s), 3);
  EXPECT_EQ(child.out(), "out\nno-input\n");
  EXPECT_EQ(child.err(), "err\n");
}

TEST(PipedProcess, ASignalEndsItWith128PlusTheSignal) {
  // exec puts sleep in the shell's own process, so the signal reaches it directly: SIGTERM is 15,
  // giving 143.
  auto child = shell("echo ready; exec sleep 60");
  ASSERT_EQ(child.first_line(30s), "ready");
  EXPECT_EQ(child.finish(SIGTERM, 30s), 128 + SIGTERM);
}

TEST(PipedProcess, FinishGivesUpAfterItsLimit) {
  auto child = shell("echo ready; exec sleep 60");
  ASSERT_EQ(child.first_line(30s), "ready");
  // The sleep outlives this call; the destructor kills and reaps it.
  EXPECT_EQ(child.finish(0, 100ms), -1);
}

TEST(PipedProcess, FirstLineIsNothingWhenTheOutputEndsWithoutOne) {
  auto child = shell("printf partial");
  EXPECT_EQ(child.first_line(30s), std::nullopt);
  EXPECT_EQ(child.finish(0, 30s), 0);
  EXPECT_EQ(child.out(), "partial");
}

TEST(PipedProcess, InANewSessionHasNoTerminal) {
  auto child = shell("if (exec 3</dev/tty) 2>/dev/null; then echo tty; else echo none; fi", true);
  EXPECT_EQ(child.finish(0, 30s), 0);
  EXPECT_EQ(child.out(), "none\n");
}

}  // namespace
}  // namespace orvalen::testing_support
