#pragma once

// What a demo leaves behind: its processes, open files and listening ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace orvalen::demo_test {

namespace fs = std::filesystem;

inline const std::string kDemo = std::string(ORVALEN_SOURCE_DIR) + "/scripts/demo";

// The parent of |pid| from /proc, or -1 once it is gone.
inline pid_t parent_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("PPid:", 0) == 0) return std::stoi(line.substr(5));
  }
  return -1;
}

// Whether |pid| still runs (a zombie waiting to be reaped has ended).
inline bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

inline std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

// Every process below |root|.
inline std::set<pid_t> descendants(pid_t root) {
  std::set<pid_t> found{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (pid_t pid : all_pids()) {
      if (!found.contains(pid) && found.contains(parent_of(pid))) grew = found.insert(pid).second;
    }
  }
  found.erase(root);
  return found;
}

// Processes holding a file open under |dir| (the feed holds its log there).
inline std::vector<pid_t> holding_files_in(const fs::path& dir) {
  std::vector<pid_t> holders;
  for (pid_t pid : all_pids()) {
    std::error_code ec;
    for (fs::directory_iterator fd("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && fd != end; fd.increment(ec)) {
      const fs::path target = fs::read_symlink(fd->path(), ec);
      if (!ec && target.string().rfind(dir.string(), 0) == 0) {
        holders.push_back(pid);
        break;
      }
    }
  }
  return holders;
}

inline bool port_listening(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return connected;
}

}  // namespace orvalen::demo_test
