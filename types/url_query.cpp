#include "types/url_query.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

namespace orvalen {

namespace urls = boost::urls;

std::string with_query_parameter(std::string_view url, std::string_view name,
                                 std::string_view value) {
  const std::string encoded = urls::encode(value, urls::unreserved_chars);
  auto parsed = urls::parse_uri_reference(url);
  if (!parsed) {
    std::string out(url);
    const auto fragment = std::min(out.find('#'), out.size());
    const bool has_query = out.substr(0, fragment).find('?') != std::string::npos;
    out.insert(fragment,
               std::string(has_query ? "&" : "?").append(name).append("=").append(encoded));
    return out;
  }
  urls::url built(*parsed);
  built.encoded_params().append(urls::param_pct_view(name, encoded));
  return std::string(built.buffer());
}

std::string without_query(std::string_view url) {
  auto parsed = urls::parse_uri_reference(url);
  if (!parsed) return std::string(url.substr(0, url.find_first_of("?#")));
  urls::url built(*parsed);
  built.remove_query();
  built.remove_fragment();
  return std::string(built.buffer());
}

std::optional<std::string> query_parameter(std::string_view target, std::string_view name) {
  auto parsed = urls::parse_uri_reference(target);
  if (!parsed) return std::nullopt;
  for (const auto& param : parsed->encoded_params()) {
    if (param.key == name && param.has_value) return param.value.decode();
  }
  return std::nullopt;
}

}  // namespace orvalen
