#pragma once

#include "async/shutdown_signal.h"

namespace orvalen::core {

using vantrelle::common::ShutdownReceiver;
using vantrelle::common::ShutdownSender;

}  // namespace orvalen::core
