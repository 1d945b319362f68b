#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "app/settings.h"
#include "events/alert_channel.h"
#include "events/shutdown_signal.h"
#include "types/error_chain.h"
#include "types/result.h"

namespace orvalen::app {

// Chooses the one alert source the settings call for and starts it as a task of
// its own holding |sender|; the alert channel closes when that task ends. Only the
// broker source can fail here, when it cannot be created.
boost::asio::awaitable<Result<void, ErrorChain>> start_source(boost::asio::io_context& ioc,
                                                              const Settings& settings,
                                                              core::AlertSender sender,
                                                              core::ShutdownReceiver shutdown);

// The broker URL as the banner shows it, password masked.
std::string masked_broker_url(std::string_view url);

}  // namespace orvalen::app
