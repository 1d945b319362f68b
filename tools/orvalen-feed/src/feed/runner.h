#pragma once

#include "feed/options.h"

namespace orvalen::feed {

// Runs the feed until its data is sent (broker), or until SIGINT or SIGTERM; returns
// the exit status. Status lines go to stderr; stdout gets one line, "ready <address>",
// once clients can connect (or the broker is reached).
int run_feed(const FeedOptions& options);

}  // namespace orvalen::feed
