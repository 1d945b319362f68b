#pragma once

#include "async/channel.h"

namespace orvalen::core {

using vantrelle::common::ChannelReceiver;
using vantrelle::common::ChannelSender;
using vantrelle::common::make_channel;

}  // namespace orvalen::core
