#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "app/settings.h"
#include "events/alert_channel.h"
#include "events/shutdown_signal.h"
#include "events/source_activity.h"
#include "types/error_chain.h"
#include "types/result.h"

namespace orvalen::app {

// The error that ended a source for good, left for the shell; filled before the
// source drops its sender, so it is complete once the alert channel has closed.
class SourceFailure {
 public:
  void set(ErrorChain error);
  std::optional<ErrorChain> take();

 private:
  std::mutex mutex_;
  std::optional<ErrorChain> error_;
};

// Chooses the one alert source the settings call for and starts it as a task of
// its own holding |sender|; the alert channel closes when that task ends. Only the
// broker source can fail here, when it cannot be created. A shutdown signal
// during that creation ends it at once: no source is started and the channel
// closes, as after an orderly stop. A broker source whose queue cannot be set
// up leaves its error in |failure|. The source marks |activity| for every message
// it reads.
boost::asio::awaitable<Result<void, ErrorChain>> start_source(
    boost::asio::io_context& ioc, const Settings& settings, core::AlertSender sender,
    core::ShutdownReceiver shutdown, std::shared_ptr<SourceFailure> failure,
    std::shared_ptr<core::SourceActivity> activity);

// The broker URL as the banner shows it, password masked.
std::string masked_broker_url(std::string_view url);

}  // namespace orvalen::app
