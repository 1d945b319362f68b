#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messages/alert_row.h"

namespace orvalen::actions {

// A command's arguments with their placeholders found once, filled in for each row.
//
// "{name}" stands for the row's field of that name as the row's JSON names it
// ("{symbol}", "{alert_type_display}", "{price}"): texts as they are, numbers as the
// JSON writes them, true/false, times in RFC 3339, lists joined with ", ", and an
// absent value (JSON null) as nothing. "{{" and "}}" are a literal brace. A name that
// is no field, or a brace left open, is kept as it stands (validate_command names
// them, for a configuration that wants to refuse them). A NUL in a value, which no
// argument can hold, becomes U+FFFD.
class CommandTemplate {
 public:
  // One piece of an argument: literal text, or the field of that index.
  struct Piece {
    std::string literal;  // used when field < 0
    int field = -1;
  };

  CommandTemplate() = default;
  explicit CommandTemplate(const std::vector<std::string>& command);

  bool empty() const { return arguments_.empty(); }
  // The program as written: the first word of log lines about the command.
  const std::string& program() const { return program_; }

  // Every argument with |row|'s values put in.
  std::vector<std::string> expand(const core::AlertRow& row) const;

 private:
  std::vector<std::vector<Piece>> arguments_;
  std::string program_;
};

// Nothing when every placeholder of |command| names a row field and every brace is
// closed or doubled; otherwise why not, e.g. "unknown placeholder {sybmol} in argument 2".
// An empty command is valid here (it runs nothing).
std::optional<std::string> validate_command(const std::vector<std::string>& command);

// The field named |name| of |row| as a placeholder writes it, appended to |out|; false
// when no field has that name.
bool append_field(std::string& out, const core::AlertRow& row, std::string_view name);

}  // namespace orvalen::actions
