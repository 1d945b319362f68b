#pragma once

#include <utility>

#include "events/channel.h"
#include "events/consumer_event.h"

namespace orvalen::core {

// The alert channel: the source task holds the only sender, the run loop the
// receiver; it closes when the source task ends.
using AlertSender = ChannelSender<ConsumerEvent>;
using AlertReceiver = ChannelReceiver<ConsumerEvent>;

inline std::pair<AlertSender, AlertReceiver> make_alert_channel() {
  return make_channel<ConsumerEvent>();
}

}  // namespace orvalen::core
