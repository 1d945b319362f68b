#pragma once

#include <optional>
#include <variant>

#include "messages/server_message.h"
#include "types/evaluated_alert.h"

namespace orvalen::feed {

// One line of a data set, or one generated record: an evaluated alert (what the
// broker carries; WebSocket and QUIC get its derived row) or a ready server message.
using FeedItem = std::variant<EvaluatedAlert, core::ServerMessage>;

// An alert, from either form.
bool is_alert(const FeedItem& item);

// The time the record was raised, for replaying at the recorded pace.
std::optional<UtcTime> record_time(const FeedItem& item);

// Moves every time of the record that belongs to the event by the same amount, so that
// its own time becomes |now| (a reverse split date is left alone).
void restamp(FeedItem& item, UtcTime now);

// Gives an alert another symbol; other records are left alone.
void retag(FeedItem& item, const std::string& symbol);

// The symbol of an alert or news record, else empty.
std::string_view symbol_of(const FeedItem& item);

}  // namespace orvalen::feed
