/*
 * Runs one parse over a padded copy of the text, kept in a buffer that is reused between calls.
 * parse opens the document, checks that the root is an object or array, hands it to the read
 * callback and then insists that nothing follows.
 */
#include "types/json_reader.h"

#include <cstring>

#include "types/json_context.h"

namespace orvalen::json {

struct Parser::Impl {
  od::parser parser;
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;

  // Copies |text| into the reused buffer with the padding the parser reads past the end.
  simdjson::padded_string_view pad(std::string_view text) {
    const std::size_t needed = text.size() + simdjson::SIMDJSON_PADDING;
    if (needed > capacity) {
      // At least doubles, so slowly growing messages do not reallocate each time: 1000 bytes
      // needed with 800 held gives 1600.
      capacity = std::max(needed, capacity * 2);
      buffer = std::make_unique<char[]>(capacity);
    }
    std::memcpy(buffer.get(), text.data(), text.size());
    std::memset(buffer.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    return simdjson::padded_string_view(buffer.get(), text.size(), capacity);
  }
};

Parser::Parser() : impl_(std::make_unique<Impl>()) {}
Parser::~Parser() = default;

bool Parser::parse(std::string_view text, std::string_view expecting, ReadFn read, void* target,
                   std::string& error) {
  const simdjson::padded_string_view input = impl_->pad(text);
  // Built on the copy, not on text, because simdjson's token pointers refer to the buffer.
  Context c(impl_->buffer.get(), text.size(), error);

  const bool ok = [&] {
    od::document doc;
    if (auto e = impl_->parser.iterate(input).get(doc)) return c.scan_failed(e);
    od::json_type type{};
    if (!begin_value(c, doc, type)) return false;
    // Scalars are refused before get_value, which simdjson does not allow on a scalar document.
    if (type != od::json_type::object && type != od::json_type::array) {
      return invalid_type(c, doc, type, expecting);
    }
    od::value root;
    if (auto e = doc.get_value().get(root)) return c.syntax(e);
    Value value(root);
    if (!read(c, value, target)) return false;
    auto rest = doc.current_location();
    // A location without an error means input remains: {} x fails at column 4.
    if (!rest.error()) {
      c.mark_exact(rest.value_unsafe() + 1);
      return c.fail("trailing characters");
    }
    return true;
  }();
  if (ok) return true;
  // Added once here, so the code that reports errors leaves positions out of its messages.
  c.append_position();
  return false;
}

}  // namespace orvalen::json
