#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "types/result.h"

namespace vantrelle::common::amqp {

// A broker URL taken apart: amqp[s]://[user[:password]@]host[:port][/vhost][?options].
struct AmqpUrl {
  std::string user = "guest";
  std::string password = "guest";
  std::string host = "localhost";
  int port = 5672;
  std::string vhost = "/";
  bool tls = false;
  // Query options.
  int heartbeat_seconds = 60;
  std::chrono::milliseconds connection_timeout{10000};
  std::optional<std::string> cacertfile;
  bool verify_peer = true;
};

// Never echoes the URL in its error, as the URL may carry a password.
orvalen::Result<AmqpUrl, std::string> parse_amqp_url(std::string_view url);

}  // namespace vantrelle::common::amqp

namespace vantrelle::common {

// The URL with the password of its user information replaced by "****"
// (amqp://user:****@host:5672/vhost), as orvalen::mask_url shows every URL.
std::string mask_broker_url(std::string_view url);

}  // namespace vantrelle::common
