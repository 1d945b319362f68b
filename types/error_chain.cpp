/*
 * Builds a chain of error messages, outermost first, and prints it as a headline followed by its
 * causes.
 */
#include "types/error_chain.h"

#include <fmt/format.h>

namespace orvalen {

ErrorChain ErrorChain::context(std::string outer) && {
  // Inserting at the front keeps message() equal to the newest context.
  messages_.insert(messages_.begin(), std::move(outer));
  return std::move(*this);
}

std::string ErrorChain::report() const {
  std::string out = fmt::format("Error: {}\n", messages_.front());
  if (messages_.size() > 1) {
    out += "\nCaused by:\n";
    if (messages_.size() == 2) {
      out += fmt::format("    {}\n", messages_[1]);
    } else {
      // Three messages a, b, c print a as the headline, then "0: b" and "1: c".
      for (std::size_t i = 1; i < messages_.size(); ++i) {
        out += fmt::format("    {}: {}\n", i - 1, messages_[i]);
      }
    }
  }
  return out;
}

}  // namespace orvalen
