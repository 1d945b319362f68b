#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace orvalen {

// The logger of one target (e.g. "orvalen_core::ws_consumer"). All targets write to
// the sinks last installed; before any are installed they write nowhere.
spdlog::logger& log_target(std::string_view target);

// Replaces the sinks of every target, existing and future. Level INFO and above.
void install_log_sinks(std::vector<spdlog::sink_ptr> sinks);

}  // namespace orvalen
