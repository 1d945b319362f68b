/* Pseudo-terminal drain ceiling: writes COUNT frames of FRAME_BYTES bytes each to its
 * terminal (standard output, put in raw mode like the program puts it), one write per
 * frame, as fast as the terminal takes them. Each frame moves the cursor up like a
 * redraw of the program's box and shows three rows with tag symbols, the newest first
 * (Z000001, Z000002, ...), so a reader that looks for tags does the same work per frame.
 *
 * Usage: pty_ceiling FRAME_BYTES COUNT TIMES_FILE [PERIOD]
 *
 * Writes "start_ns=<t> end_ns=<t> write_cpu_ns=<t>" to TIMES_FILE: CLOCK_MONOTONIC
 * around the writes, and the thread's CPU time inside the writes alone. Then it waits
 * for one byte on standard input before it exits, so nothing written is lost with the
 * terminal.
 *
 * With PERIOD (milliseconds, or microseconds with a "us" suffix) it writes one frame
 * per period from a periodic timerfd, waited for with epoll beside standard input (a
 * byte there ends it), one thread and no other work. At a long period that is the
 * least an idle redraw can cost; at a short one, write_cpu_ns is what a frame's write
 * costs when frames come one at a time at that pace rather than back to back.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum { kRows = 3, kTagLen = 7, kMinFrame = 16 + kRows * 32 };

static int64_t monotonic_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int64_t thread_cpu_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void put_tag(char* at, long n) {
  static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  at[0] = 'Z';
  for (int i = kTagLen - 1; i >= 1; --i) {
    at[i] = kDigits[n % 36];
    n /= 36;
  }
}

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr, "usage: pty_ceiling FRAME_BYTES COUNT TIMES_FILE [PERIOD_MS]\n");
    return 2;
  }
  long size = strtol(argv[1], NULL, 10);
  long count = strtol(argv[2], NULL, 10);
  if (size < kMinFrame) size = kMinFrame;

  struct termios mode;
  if (tcgetattr(STDOUT_FILENO, &mode) == 0) {
    cfmakeraw(&mode);
    tcsetattr(STDOUT_FILENO, TCSANOW, &mode);
  }

  /* The frame: cursor up, three row lines each starting with a tag, the rest of the
   * bytes plain text in lines of at most 120 columns. */
  char* frame = malloc((size_t)size);
  memset(frame, '.', (size_t)size);
  size_t tag_at[kRows];
  size_t at = 0;
  memcpy(frame, "\x1b[7A", 4);
  at = 4;
  long row_bytes = (size - 4) / kRows;
  for (int r = 0; r < kRows; ++r) {
    size_t start = at;
    memcpy(frame + at, "\r\x1b[K| ", 6);
    tag_at[r] = at + 6;
    frame[tag_at[r] + kTagLen] = ' ';
    at = start + (size_t)row_bytes;
    for (size_t i = start + 120; i < at; i += 120) frame[i] = '\n';
    frame[at - 1] = '\n';
  }
  frame[size - 1] = '\n';

  long period_us = 0;
  if (argc == 5) {
    char* unit = NULL;
    period_us = strtol(argv[4], &unit, 10);
    if (strcmp(unit, "us") != 0) period_us *= 1000;
  }
  int timer = -1;
  int poller = -1;
  if (period_us > 0) {
    timer = timerfd_create(CLOCK_MONOTONIC, 0);
    poller = epoll_create1(0);
    struct epoll_event on_timer = {.events = EPOLLIN, .data.fd = timer};
    struct epoll_event on_input = {.events = EPOLLIN, .data.fd = STDIN_FILENO};
    struct itimerspec every = {.it_interval = {period_us / 1000000, (period_us % 1000000) * 1000},
                               .it_value = {0, 1}};
    if (timer < 0 || poller < 0 || epoll_ctl(poller, EPOLL_CTL_ADD, timer, &on_timer) != 0 ||
        epoll_ctl(poller, EPOLL_CTL_ADD, STDIN_FILENO, &on_input) != 0 ||
        timerfd_settime(timer, 0, &every, NULL) != 0) {
      return 1;
    }
  }

  /* Reading the thread's clock is a system call: what two reads cost with nothing
   * between them is taken off each write's span. */
  int64_t empty_span = INT64_MAX;
  for (int i = 0; i < 64; ++i) {
    int64_t a = thread_cpu_ns();
    int64_t b = thread_cpu_ns();
    if (b - a < empty_span) empty_span = b - a;
  }
  int64_t write_cpu = 0;

  int64_t start = monotonic_ns();
  for (long n = 1; n <= count; ++n) {
    if (period_us > 0) {
      struct epoll_event ready;
      if (epoll_wait(poller, &ready, 1, -1) != 1) return 1;
      if (ready.data.fd == STDIN_FILENO) break;
      uint64_t expirations;
      if (read(timer, &expirations, sizeof expirations) < 0) return 1;
    }
    for (int r = 0; r < kRows; ++r) put_tag(frame + tag_at[r], n - r > 0 ? n - r : n);
    const char* p = frame;
    size_t left = (size_t)size;
    int64_t before = thread_cpu_ns();
    while (left > 0) {
      ssize_t w = write(STDOUT_FILENO, p, left);
      if (w < 0) return 1;
      p += w;
      left -= (size_t)w;
    }
    int64_t spent = thread_cpu_ns() - before - empty_span;
    write_cpu += spent > 0 ? spent : 0;
  }
  int64_t end = monotonic_ns();

  FILE* times = fopen(argv[3], "w");
  if (times == NULL) return 1;
  fprintf(times, "start_ns=%lld end_ns=%lld write_cpu_ns=%lld\n", (long long)start, (long long)end,
          (long long)write_cpu);
  fclose(times);
  char byte;
  if (read(STDIN_FILENO, &byte, 1) < 0) return 1;
  free(frame);
  return 0;
}
