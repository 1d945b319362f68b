// Broker URLs from the configuration and the command line.

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "rabbitmq/amqp_url.h"

namespace {

namespace amqp = vantrelle::common::amqp;

// Bytes past ASCII stay as they are: the URL library takes them raw but not encoded.
std::string percent_encoded(std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~' || b >= 0x80) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

bool same_endpoint(const amqp::AmqpUrl& a, const amqp::AmqpUrl& b) {
  return a.user == b.user && a.host == b.host && a.port == b.port && a.vhost == b.vhost &&
         a.tls == b.tls;
}

// An api_key parameter, however written, is masked too: such texts skip the shape check.
bool holds_api_word(std::string_view text) {
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    if ((text[i] | 0x20) == 'a' && (text[i + 1] | 0x20) == 'p' && (text[i + 2] | 0x20) == 'i')
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The URL library reads a C string; a configuration text never holds a NUL.
  if (text.find('\0') != std::string_view::npos) return 0;
  auto url = amqp::parse_amqp_url(text);
  const std::string masked = vantrelle::common::mask_broker_url(text);
  if (!url) {
    // Fixed texts only: the URL may carry a password.
    require(url.error().starts_with("invalid URL: ") && url.error().size() > 13,
            "error without a reason");
    return 0;
  }
  require(!url->host.empty(), "empty host");
  require(url->port >= 0 && url->port <= 65535, "port out of range");
  require(!url->vhost.empty(), "empty virtual host");
  require(url->heartbeat_seconds >= 0 && url->heartbeat_seconds <= 65535, "heartbeat out of range");
  require(url->connection_timeout.count() > 0, "connection timeout not positive");

  // The masked URL, as logged, shows no password. It names the same broker unless an
  // '@' after the host makes the text before it a possible password, which is then
  // hidden up to that '@' (the mask never keeps more of the URL than that).
  if (masked == text) {
    require(url->password.empty() || url->password == "guest" || url->password == "****",
            "password left in the logged URL");
  } else if (!holds_api_word(text) && text.find("****") == std::string_view::npos) {
    auto shown = amqp::parse_amqp_url(masked);
    const auto stars = masked.find("****");
    require(stars != std::string::npos && text.substr(0, stars) == masked.substr(0, stars),
            "masked URL changed before the password");
    const std::string_view after = std::string_view(masked).substr(stars + 4);
    require(after.starts_with('@') && text.ends_with(after), "masked URL is not a cut of the URL");
    // Masked in the query only when the broker URL itself has no password.
    if (shown && same_endpoint(*shown, *url) && url->password != "guest") {
      require(shown->password == "****", "masked URL carries another password");
    }
  }

  // Written back from its parts, the URL names the same broker.
  boost::system::error_code not_v6;
  boost::asio::ip::make_address_v6(url->host, not_v6);
  const std::string host = not_v6 ? percent_encoded(url->host) : "[" + url->host + "]";
  const std::string again_text = std::string(url->tls ? "amqps://" : "amqp://") +
                                 percent_encoded(url->user) + ":" + percent_encoded(url->password) +
                                 "@" + host + ":" + std::to_string(url->port) + "/" +
                                 percent_encoded(url->vhost);
  auto again = amqp::parse_amqp_url(again_text);
  require(again.has_value(), "parts written back do not parse");
  require(same_endpoint(*again, *url) && again->password == url->password,
          "parts written back parse differently");
  return 0;
}
