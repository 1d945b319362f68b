#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "messages/alert_row.h"
#include "messages/news_context.h"
#include "types/json_reader.h"
#include "types/result.h"

namespace orvalen::core {

struct StatusMessage {
  bool connected = false;
};
struct PingMessage {};

// The envelope of the WebSocket and QUIC alert services, in declaration order:
// Alert, NewsContext, Status, Ping.
using ServerMessage = std::variant<AlertRowWrapper, NewsContext, StatusMessage, PingMessage>;

// Decodes complete messages with one reused parser; one decoder per task.
class ServerMessageDecoder {
 public:
  ServerMessageDecoder();
  ~ServerMessageDecoder();
  ServerMessageDecoder(const ServerMessageDecoder&) = delete;
  ServerMessageDecoder& operator=(const ServerMessageDecoder&) = delete;

  // The error is a one-line description ending in " at line {} column {}".
  Result<ServerMessage, std::string> decode(std::string_view text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads a display row on its own: the JSON object an Alert message carries.
class AlertRowReader {
 public:
  AlertRowReader();
  ~AlertRowReader();
  AlertRowReader(const AlertRowReader&) = delete;
  AlertRowReader& operator=(const AlertRowReader&) = delete;

  // The error is a one-line description ending in " at line {} column {}".
  Result<AlertRow, std::string> read(std::string_view text);

 private:
  json::Parser parser_;
  std::string error_;
};

// The client's answers, byte for byte.
inline constexpr std::string_view kWebSocketPong = R"({"type":"Pong"})";
inline constexpr std::string_view kQuicPong = "{\"action\":\"pong\"}\n";
// {"action":"auth","api_key":"<key as JSON string content>"}\n
std::string quic_auth_message(std::string_view api_key);

}  // namespace orvalen::core
