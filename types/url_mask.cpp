#include "types/url_mask.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace orvalen {

namespace {

constexpr std::string_view kMask = "****";
constexpr std::string_view kApiKey = "api_key";

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A query key as the service reads it: "api%5Fkey" is "api_key".
bool is_api_key(std::string_view key) {
  std::string decoded;
  for (std::size_t i = 0; i < key.size() && decoded.size() <= kApiKey.size(); ++i) {
    if (key[i] == '%' && i + 2 < key.size()) {
      const int high = hex_value(key[i + 1]);
      const int low = hex_value(key[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    decoded += key[i];
  }
  return equals_ignoring_case(decoded, kApiKey);
}

bool is_ipv6_text(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
  });
}

// The spans [open, close] of the bracketed hosts in |rest| (the URL after "://"):
// a '[' that opens the authority or follows an '@', closed before any other '[',
// and followed by the end, a port or the path. rabbitmq-c takes any text there as
// the host; everyone else only an IPv6 address.
std::vector<std::pair<std::size_t, std::size_t>> bracketed_hosts(std::string_view rest,
                                                                 bool any_text) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t open = rest.find('['); open != std::string_view::npos;
       open = rest.find('[', open + 1)) {
    if (open != 0 && rest[open - 1] != '@') continue;
    const auto close = rest.find_first_of("[]", open + 1);
    if (close == std::string_view::npos || rest[close] != ']') continue;
    if (close + 1 < rest.size() &&
        std::string_view(":/?#").find(rest[close + 1]) == std::string_view::npos)
      continue;
    if (!any_text && !is_ipv6_text(rest.substr(open + 1, close - open - 1))) continue;
    spans.emplace_back(open, close);
  }
  return spans;
}

// The last |c| in rest[0, end) outside every span, or npos.
std::size_t last_outside(std::string_view rest, char c,
                         const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  for (std::size_t i = rest.size(); i-- > 0;) {
    if (rest[i] != c) continue;
    if (std::none_of(spans.begin(), spans.end(),
                     [i](const auto& s) { return s.first < i && i < s.second; }))
      return i;
  }
  return std::string_view::npos;
}

std::size_t first_outside(std::string_view rest, char c, std::size_t end,
                          const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  for (std::size_t i = 0; i < end; ++i) {
    if (rest[i] != c) continue;
    if (std::none_of(spans.begin(), spans.end(),
                     [i](const auto& s) { return s.first < i && i < s.second; }))
      return i;
  }
  return std::string_view::npos;
}

// Every "api_key=" value of |text| (a parameter after '?' or '&') becomes "****". A
// value ends at the next '&' only: a '#' could be part of a key appended verbatim.
std::string mask_api_keys(std::string text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] != '?' && text[i] != '&') continue;
    const std::size_t key_begin = i + 1;
    const std::size_t param_end = std::min(text.find('&', key_begin), text.size());
    const std::size_t eq = text.find('=', key_begin);
    if (eq == std::string::npos || eq >= param_end) continue;
    if (!is_api_key(std::string_view(text).substr(key_begin, eq - key_begin))) continue;
    if (param_end == eq + 1) continue;
    text.replace(eq + 1, param_end - eq - 1, kMask);
    i = eq + kMask.size();
  }
  return text;
}

}  // namespace

std::string mask_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return mask_api_keys(std::string(url), 0);
  const std::string_view scheme = url.substr(0, scheme_end);
  const std::size_t rest_begin = scheme_end + 3;
  const std::string_view rest = url.substr(rest_begin);

  const bool broker = equals_ignoring_case(scheme, "amqp") || equals_ignoring_case(scheme, "amqps");
  const auto spans = bracketed_hosts(rest, broker);
  const auto at = last_outside(rest, '@', spans);
  std::string shown;
  if (at == std::string_view::npos) {
    shown = std::string(url);
  } else {
    const auto colon = first_outside(rest, ':', at, spans);
    if (colon == std::string_view::npos || colon + 1 == at) {
      shown = std::string(url);
    } else {
      shown.reserve(url.size());
      shown.append(url.substr(0, rest_begin + colon + 1));
      shown.append(kMask);
      shown.append(rest.substr(at));
    }
  }
  return mask_api_keys(std::move(shown), rest_begin);
}

}  // namespace orvalen
