#pragma once

#include <string>
#include <string_view>

namespace orvalen {

// |url| as it may be shown or logged: the password of its user information and the
// value of an api_key query parameter replaced by "****" (amqp://user:****@host/vh),
// everything else as written.
//
// A password may hold any character, '/', '?', '#' and '@' included, so every '@'
// after the scheme may end the user information: the last one does, and the password
// runs from the first ':' before it. A URL with an '@' in its path or query and a ':'
// in its authority therefore shows the text between them masked too. The one '@' not
// taken is one inside a bracketed host ([::1], or for amqp any bracketed text, which
// the broker library reads as the host).
std::string mask_url(std::string_view url);

}  // namespace orvalen
