/*
 * Builds the environment for an alert row's command, starts the command without a shell, and puts
 * its end or failed start into words. The strings from command_environment go into start_command,
 * which hands back the process id, a pidfd where there is one, and the read end of the output
 * pipe. From then on the caller owns both descriptors and has to reap the process. The wait status
 * it gets goes to failure_of, and the errno value of a failed start to start_failure_text. Nothing
 * is kept between calls.
 */
#include "actions/action_command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "actions/placeholders.h"

namespace orvalen::actions {

namespace {

struct Variable {
  std::string_view name;
  std::string_view field;  // empty: the headline the row shows
};

// Read both to drop inherited entries and to write the new ones, so a variable added here is
// covered on both sides. The array size has to grow with it, and a size too large would leave
// nameless entries that come out as "=" and a headline.
constexpr std::array<Variable, 13> kVariables = {{
    {"ORVALEN_SYMBOL", "symbol"},
    {"ORVALEN_ALERT_TYPE", "alert_type"},
    {"ORVALEN_ALERT_TYPE_DISPLAY", "alert_type_display"},
    {"ORVALEN_TIER", "tier"},
    {"ORVALEN_PRICE", "price"},
    {"ORVALEN_MOVE_PERCENT", "move_percent"},
    {"ORVALEN_MOVE_AMOUNT", "move_amount"},
    {"ORVALEN_VOLUME", "volume"},
    {"ORVALEN_VOLUME_RATIO", "volume_ratio"},
    {"ORVALEN_TIMESTAMP", "timestamp"},
    {"ORVALEN_COMPANY_NAME", "company_name"},
    {"ORVALEN_HEADLINE", ""},
    {"ORVALEN_HAS_BREAKING_NEWS", "has_breaking_news"},
}};

// The whole name is compared: "ORVALEN_TIER=A" matches, "ORVALEN_TIERS=A" does not. An entry
// without '=' is taken as a name in full, since substr accepts npos as its length.
bool ours(std::string_view entry) {
  const std::size_t eq = entry.find('=');
  const std::string_view name = entry.substr(0, eq);
  for (const Variable& v : kVariables) {
    if (v.name == name) return true;
  }
  return false;
}

// An environment entry is a C string, so a NUL would cut the value short. Each one grows to the
// three bytes of U+FFFD, which hold no NUL, so searching on from the same place still ends.
void replace_nul(std::string& text) {
  for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at)) {
    text.replace(at, 1, "\xEF\xBF\xBD");
  }
}

// A file that holds |input| from its start: the command reads it and meets its end,
// and nothing of ours blocks or gets SIGPIPE if the command never reads it.
int input_file(std::string_view input) {
  const int fd = memfd_create("orvalen-action-input", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  // A write may take only part of the input or be interrupted, so it goes on from what was done.
  while (done < input.size()) {
    const ssize_t n = write(fd, input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  // The duplicate the command gets as standard input shares this file offset. Without the rewind
  // it would start at the end and read nothing.
  if (lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // A failure here is not an error of the start: the command already runs by then, and the caller
  // sees pidfd -1.
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

// Frees both spawn objects on every way out of start_command. Copying is off because two copies
// would destroy the same objects twice.
struct Spawn {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  Spawn() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;
};

}  // namespace

std::vector<std::string> command_environment(const core::AlertRow& row,
                                             const char* const* base_environment) {
  std::vector<std::string> environment;
  if (base_environment != nullptr) {
    for (const char* const* e = base_environment; *e != nullptr; ++e) {
      if (!ours(*e)) environment.emplace_back(*e);
    }
  }
  for (const Variable& v : kVariables) {
    std::string entry(v.name);
    entry += '=';
    if (v.field.empty()) {
      // Without a headline the entry is still written, as "ORVALEN_HEADLINE=", so the variable is
      // set but empty.
      if (auto headline = row.headline()) entry += *headline;
    } else {
      append_field(entry, row, v.field);
    }
    replace_nul(entry);
    environment.push_back(std::move(entry));
  }
  return environment;
}

Result<StartedCommand, int> start_command(const std::vector<std::string>& argv,
                                          const std::vector<std::string>& environment,
                                          std::string_view input) {
  if (argv.empty() || argv.front().empty()) return fail(ENOENT);
  const int in = input_file(input);
  // A write that returns 0 sets no errno, and an error of 0 would read as success, hence EIO.
  if (in < 0) return fail(errno != 0 ? errno : EIO);
  int pipe_fds[2];
  // Only our end is non-blocking: the command's writes wait for room, as on any pipe.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    close(in);
    return fail(error);
  }
  if (fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK) != 0) {
    const int error = errno;
    close(in);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return fail(error);
  }
  std::vector<char*> args;
  // These pointers borrow the strings' storage, so argv and environment must stay unchanged until
  // posix_spawnp returns. Both arrays need the closing null.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  Spawn spawn;
  // File actions run in the order added: the three copies have to be made before everything from 3
  // up is closed. A copy made by dup2 does not inherit close-on-exec, so 0, 1 and 2 survive the
  // exec.
  posix_spawn_file_actions_adddup2(&spawn.actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.actions, pipe_fds[1], STDERR_FILENO);
  // Whatever the program holds open (the terminal, sockets) stays out of the command.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
  // A session of its own: its own process group to kill as one, and no terminal it
  // could open as /dev/tty.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // Blocked and ignored signals outlive an exec, so without this the command would inherit
  // whatever this program blocks or ignores. Both sets count only with their flags below.
  posix_spawnattr_setsigmask(&spawn.attributes, &none);
  posix_spawnattr_setsigdefault(&spawn.attributes, &all);
  posix_spawnattr_setflags(&spawn.attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // The error is the return value, not errno.
  const int error =
      posix_spawnp(&pid, args[0], &spawn.actions, &spawn.attributes, args.data(), env.data());
  close(in);
  // While this copy of the write end is open, reading the output would never meet its end, even
  // after the command is gone.
  close(pipe_fds[1]);
  if (error != 0) {
    close(pipe_fds[0]);
    return fail(error);
  }
  StartedCommand started;
  started.pid = pid;
  started.pidfd = open_pidfd(pid);
  started.output = pipe_fds[0];
  return started;
}

std::string failure_of(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fmt::format("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    // Signal 9 gives "killed by signal 9 (SIGKILL)"; a signal without a known abbreviation is
    // named by number alone.
    const char* name = sigabbrev_np(WTERMSIG(status));
    if (name != nullptr) return fmt::format("killed by signal {} (SIG{})", WTERMSIG(status), name);
    return fmt::format("killed by signal {}", WTERMSIG(status));
  }
  return fmt::format("wait status {}", status);
}

std::string start_failure_text(int error) {
  if (error == ENOENT) return "not found";
  char buffer[128];
  // This strerror_r returns the text to use, which may lie outside buffer, so the return value is
  // what counts. It is copied into the string before buffer goes away.
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace orvalen::actions
