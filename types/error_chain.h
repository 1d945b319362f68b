#pragma once

#include <string>
#include <vector>

namespace orvalen {

// An error with the context messages added on its way up, outermost first.
class ErrorChain {
 public:
  explicit ErrorChain(std::string message) { messages_.push_back(std::move(message)); }

  // Wraps this error under |outer|; the current messages become its causes.
  ErrorChain context(std::string outer) &&;

  const std::string& message() const { return messages_.front(); }
  const std::vector<std::string>& messages() const { return messages_; }

  // "Error: outer", then a blank line, "Caused by:" and the causes, indented and
  // numbered from 0 when there are several.
  std::string report() const;

 private:
  std::vector<std::string> messages_;
};

}  // namespace orvalen
