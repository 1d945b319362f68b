#pragma once

#include <string>
#include <variant>

#include "messages/alert_row.h"
#include "messages/news_context.h"
#include "types/evaluated_alert.h"

namespace orvalen::core {

namespace event {
struct Evaluated {
  EvaluatedAlert alert;
};
struct Row {
  AlertRow row;
};
struct News {
  NewsContext news;
};
struct Connected {};
// |reason|: the error that ended the connection or attempt, as logged; empty when
// none is known.
struct Disconnected {
  std::string reason;
};
struct Error {
  std::string text;
};
}  // namespace event

// The item of the alert channel, from a source to the run loop.
using ConsumerEvent = std::variant<event::Evaluated, event::Row, event::News, event::Connected,
                                   event::Disconnected, event::Error>;

}  // namespace orvalen::core
