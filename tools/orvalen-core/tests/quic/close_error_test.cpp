// The one-line error made from a peer's CONNECTION_CLOSE.

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <string>

#include "quic/ngtcp2_support.h"

namespace orvalen::core::quic {
namespace {

// Checks how a peer's CONNECTION_CLOSE, given as type, code and reason, becomes one line of text.
// Each table row is copied into an ngtcp2 error struct and the text from describe_close_error is
// compared whole.
struct CloseCase {
  std::string description;
  ngtcp2_connection_close_error_code_type type;
  std::uint64_t code;
  std::string reason;
  std::string expected;
};

class CloseErrorTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseErrorTest, Describes) {
  const auto& c = GetParam();
  ngtcp2_connection_close_error error{};
  error.type = c.type;
  error.error_code = c.code;
  // The struct's pointer is not const, hence the cast. It borrows the row's bytes, which outlive
  // the call, and the separate length lets a reason contain a zero byte.
  error.reason = reinterpret_cast<std::uint8_t*>(const_cast<char*>(c.reason.data()));
  error.reasonlen = c.reason.size();
  EXPECT_EQ(describe_close_error(error), c.expected);
}

constexpr auto kApplication = NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
constexpr auto kTransport = NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT;

// Application codes print in decimal, transport codes by name or, failing that, in hex; an empty
// reason drops the colon too. The length 5 keeps the zero byte inside "ab\n\0d".
INSTANTIATE_TEST_SUITE_P(
    Table, CloseErrorTest,
    ::testing::Values(
        CloseCase{"ApplicationWithReason", kApplication, 7, "maintenance",
                  "application error 7: maintenance"},
        CloseCase{"ApplicationWithoutReason", kApplication, 0, "", "application error 0"},
        CloseCase{"TransportByName", kTransport, 0xa, "bad frame",
                  "transport error PROTOCOL_VIOLATION: bad frame"},
        CloseCase{"UnknownTransportCode", kTransport, 0x42, "", "transport error 0x42"},
        CloseCase{"ReasonKeepsUtf8", kApplication, 1, "caf\xc3\xa9",
                  "application error 1: caf\xc3\xa9"},
        // The peer's reason cannot break the error's line or reach a terminal as a control.
        CloseCase{"NewlineInReason", kApplication, 0, std::string("ab\n\0d", 5),
                  "application error 0: ab\\n\\x00d"},
        CloseCase{"EscapeAndDeleteInReason", kTransport, 0x1, "\x1b[2J\x7f",
                  "transport error INTERNAL_ERROR: \\x1b[2J\\x7f"}),
    [](const auto& info) { return info.param.description; });

}  // namespace
}  // namespace orvalen::core::quic
