#pragma once

#include <cstddef>
#include <string_view>

namespace orvalen::core {

// Mozilla's trusted root certificates, compiled into the program, as one PEM text.
std::string_view mozilla_roots_pem();
std::size_t mozilla_roots_count();

}  // namespace orvalen::core
