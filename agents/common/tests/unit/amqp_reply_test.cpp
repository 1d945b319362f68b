#include "rabbitmq/amqp_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrelle::common::amqp::detail {
namespace {

struct ReplyCase {
  const char* name;
  int code;
  std::string text;
  std::string shown;
};

class ReplyText : public testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyText, NamesTheCodeAndEscapesTheBrokersWords) {
  std::string text = GetParam().text;
  EXPECT_EQ(reply_text(GetParam().code, as_bytes(text)), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyText,
    testing::Values(ReplyCase{"RabbitMqNamesTheCode", 404, "NOT_FOUND - no queue 'q' in vhost '/'",
                              "NOT_FOUND - no queue 'q' in vhost '/'"},
                    ReplyCase{"NameAdded", 406, "inequivalent arg",
                              "PRECONDITION_FAILED - inequivalent arg"},
                    ReplyCase{"UnknownCode", 999, "odd", "999 - odd"},
                    ReplyCase{"ControlCharactersEscaped", 404, "NOT_FOUND - q\n\x1b[2J",
                              "NOT_FOUND - q\\n\\x1b[2J"},
                    ReplyCase{"LongestShortStringKeptWhole", 320, std::string(255, 'c'),
                              "CONNECTION_FORCED - " + std::string(255, 'c')}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrelle::common::amqp::detail
