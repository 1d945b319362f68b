#include "rabbitmq/amqp_url.h"

#include <amqp.h>

#include <charconv>
#include <vector>

#include "types/url_mask.h"

namespace vantrelle::common {

std::string mask_broker_url(std::string_view url) { return orvalen::mask_url(url); }

namespace amqp {

namespace {

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int value = 0;
      auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      if (ec == std::errc() && end == text.data() + i + 3) {
        out += static_cast<char>(value);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

template <class Int>
bool parse_int(std::string_view text, Int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

orvalen::Result<void, std::string> apply_option(AmqpUrl& url, std::string_view key,
                                                std::string_view value) {
  if (key == "heartbeat") {
    int seconds = 0;
    if (!parse_int(value, seconds) || seconds < 0 || seconds > 65535) {
      return orvalen::fail(std::string("invalid URL: bad heartbeat option"));
    }
    url.heartbeat_seconds = seconds;
  } else if (key == "connection_timeout") {
    long ms = 0;
    if (!parse_int(value, ms) || ms <= 0) {
      return orvalen::fail(std::string("invalid URL: bad connection_timeout option"));
    }
    url.connection_timeout = std::chrono::milliseconds(ms);
  } else if (key == "cacertfile") {
    url.cacertfile = percent_decode(value);
  } else if (key == "verify") {
    url.verify_peer = value != "verify_none";
  }
  // Other options of the URI scheme are accepted and ignored.
  return {};
}

}  // namespace

orvalen::Result<AmqpUrl, std::string> parse_amqp_url(std::string_view text) {
  if (text.empty()) return orvalen::fail(std::string("invalid URL: empty"));
  std::string_view base = text;
  std::string_view query;
  if (auto q = text.find('?'); q != std::string_view::npos) {
    base = text.substr(0, q);
    query = text.substr(q + 1);
  }
  // amqp_parse_url writes into its input and points the result into it.
  std::vector<char> buffer(base.begin(), base.end());
  buffer.push_back('\0');
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  int status = amqp_parse_url(buffer.data(), &info);
  if (status != AMQP_STATUS_OK) {
    return orvalen::fail(std::string("invalid URL: ") + amqp_error_string2(status));
  }
  AmqpUrl url;
  url.user = info.user;
  url.password = info.password;
  url.host = info.host;
  url.port = info.port;
  url.tls = info.ssl != 0;
  // "amqp://host/" names the empty virtual host, which no broker has; users mean
  // the default one, as with "amqp://host".
  url.vhost = (info.vhost == nullptr || *info.vhost == '\0') ? "/" : info.vhost;
  if (url.host.empty()) return orvalen::fail(std::string("invalid URL: missing host"));

  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = pair.substr(0, eq);
    auto value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (auto applied = apply_option(url, key, value); !applied)
      return orvalen::fail(applied.error());
  }
  return url;
}

}  // namespace amqp
}  // namespace vantrelle::common
