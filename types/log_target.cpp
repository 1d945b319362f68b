/*
 * Keeps one logger per target name in a registry shared by the whole process, creating it on first
 * request. Newly installed sinks are stored for later loggers and given to the existing ones under
 * the same lock.
 */
#include "types/log_target.h"

#include <map>
#include <mutex>
#include <string>

namespace orvalen {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<spdlog::sink_ptr> sinks;
  // Entries are not removed, so references handed out by log_target stay valid. std::less<> lets
  // find take a string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry r;
  return r;
}

void configure(spdlog::logger& logger, const std::vector<spdlog::sink_ptr>& sinks) {
  logger.sinks() = sinks;
  logger.set_level(spdlog::level::info);
  // Trace is the lowest level, so each message written is flushed.
  logger.flush_on(spdlog::level::trace);
}

}  // namespace

spdlog::logger& log_target(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it == r.loggers.end()) {
    auto logger = std::make_shared<spdlog::logger>(std::string(target));
    configure(*logger, r.sinks);
    it = r.loggers.emplace(std::string(target), std::move(logger)).first;
  }
  return *it->second;
}

void install_log_sinks(std::vector<spdlog::sink_ptr> sinks) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks = std::move(sinks);
  for (auto& [name, logger] : r.loggers) configure(*logger, r.sinks);
}

}  // namespace orvalen
