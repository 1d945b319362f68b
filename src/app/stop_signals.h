#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "events/shutdown_signal.h"

namespace orvalen::app {

// Watches SIGINT, SIGTERM, SIGHUP (the ssh session closed) and SIGQUIT on |signals|: the
// first raises |shutdown|, so every way out is an orderly one. When they cannot be
// watched, that is logged and the signals keep their default actions. Cancelling
// |signals| ends the watch without touching |shutdown|.
void watch_stop_signals(boost::asio::io_context& ioc, boost::asio::signal_set& signals,
                        core::ShutdownSender shutdown);

}  // namespace orvalen::app
