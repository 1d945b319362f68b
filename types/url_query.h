#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvalen {

// |url| with the query parameter |name|=|value| added after any it has, before its
// fragment. |value| is percent-encoded whole but for letters, digits and "-._~", so
// '&', '#', '%', '+' and spaces reach the server as they are; |name| must need no
// encoding. Text that is no URL reference keeps its form, the parameter put before
// the first '#'.
std::string with_query_parameter(std::string_view url, std::string_view name,
                                 std::string_view value);

// |url| up to its query or fragment, whichever comes first (up to the first '?' or
// '#' of text that is no URL reference), so no query value can follow.
std::string without_query(std::string_view url);

// The decoded value of the first query parameter |name| of |target|, a request's
// path and query; nullopt when it has none or |target| does not parse.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name);

}  // namespace orvalen
