#pragma once

#include <string>

#include "messages/alert_row.h"
#include "messages/news_context.h"
#include "messages/server_message.h"
#include "types/evaluated_alert.h"

// The JSON the upstream services send, written from our own records: evaluated alert
// bodies (the broker), display rows and server envelopes (WebSocket and QUIC).
namespace orvalen::core {

// The flat EvaluatedAlert body with all 42 keys; absent optionals are null.
std::string evaluated_alert_json(const EvaluatedAlert& alert);

// The row object with all 41 keys; absent optionals are null.
std::string alert_row_json(const AlertRow& row);

// The news context object as a NewsContext message carries it.
std::string news_context_json(const NewsContext& news);

// {"type":...,"data":...} for any server message.
std::string server_message_json(const ServerMessage& message);

}  // namespace orvalen::core
