#include "types/url_query.h"

#include <gtest/gtest.h>

#include <string>

namespace orvalen {
namespace {

struct AddCase {
  const char* name;
  std::string url;
  std::string value;
  std::string expected;
};

void PrintTo(const AddCase& c, std::ostream* os) { *os << c.name; }

class WithQueryParameterTest : public testing::TestWithParam<AddCase> {};

TEST_P(WithQueryParameterTest, EncodesTheValueIntoTheQuery) {
  const AddCase& c = GetParam();
  EXPECT_EQ(with_query_parameter(c.url, "api_key", c.value), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WithQueryParameterTest,
    testing::Values(
        // Plain keys come out as they always have.
        AddCase{"NoQuery", "wss://h/p", "k3y-ABC_1.~", "wss://h/p?api_key=k3y-ABC_1.~"},
        AddCase{"JoinsAQuery", "wss://h/p?x=1", "k", "wss://h/p?x=1&api_key=k"},
        AddCase{"EmptyQuery", "wss://h/p?", "k", "wss://h/p?&api_key=k"},
        AddCase{"NoPath", "ws://127.0.0.1:9", "k", "ws://127.0.0.1:9?api_key=k"},
        // Reserved characters are sent encoded.
        AddCase{"Ampersand", "wss://h/p", "a&b=c", "wss://h/p?api_key=a%26b%3Dc"},
        AddCase{"Hash", "wss://h/p", "a#b", "wss://h/p?api_key=a%23b"},
        AddCase{"Percent", "wss://h/p", "50%25", "wss://h/p?api_key=50%2525"},
        AddCase{"Plus", "wss://h/p", "a+b", "wss://h/p?api_key=a%2Bb"},
        AddCase{"Space", "wss://h/p", "a b", "wss://h/p?api_key=a%20b"},
        AddCase{"NonAscii", "wss://h/p", "cl\xc3\xa9", "wss://h/p?api_key=cl%C3%A9"},
        // The key goes in the query, not in the fragment, which is never sent.
        AddCase{"BeforeTheFragment", "wss://h/p#top", "k", "wss://h/p?api_key=k#top"},
        AddCase{"QueryAndFragment", "wss://h/p?x=1#top", "k", "wss://h/p?x=1&api_key=k#top"},
        // Text that is no URL reference still gets the key in its query.
        AddCase{"Unparsable", "ws://h/a b#f", "k&", "ws://h/a b?api_key=k%26#f"},
        AddCase{"UnparsableWithQuery", "ws://h/a b?x#f", "k", "ws://h/a b?x&api_key=k#f"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StripCase {
  const char* name;
  std::string url;
  std::string expected;
};

void PrintTo(const StripCase& c, std::ostream* os) { *os << c.name; }

class WithoutQueryTest : public testing::TestWithParam<StripCase> {};

TEST_P(WithoutQueryTest, KeepsWhatComesBeforeQueryAndFragment) {
  EXPECT_EQ(without_query(GetParam().url), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WithoutQueryTest,
    testing::Values(StripCase{"Query", "wss://h/api/ws/alerts?api_key=K", "wss://h/api/ws/alerts"},
                    StripCase{"QueryInQuery", "wss://h/p?x=1&api_key=k?z", "wss://h/p"},
                    StripCase{"Nothing", "ws://h/p", "ws://h/p"},
                    StripCase{"Fragment", "ws://h/p#f?api_key=k", "ws://h/p"},
                    StripCase{"QueryThenFragment", "ws://h/p?api_key=k#f", "ws://h/p"},
                    StripCase{"MaskedPassword", "ws://u:****@h:9/x?api_key=****",
                              "ws://u:****@h:9/x"},
                    StripCase{"Unparsable", "ws://h/a b?api_key=k", "ws://h/a b"},
                    StripCase{"UnparsableFragmentFirst", "ws://h/a b#x?api_key=k", "ws://h/a b"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QueryParameterTest, DecodesTheFirstOfTheName) {
  EXPECT_EQ(query_parameter("/p?x=1&api_key=a%26b%23c%25d%2Be%20f&api_key=2", "api_key"),
            "a&b#c%d+e f");
  EXPECT_EQ(query_parameter("/p?api_key=", "api_key"), "");
  EXPECT_EQ(query_parameter("/p?my_api_key=1", "api_key"), std::nullopt);
  EXPECT_EQ(query_parameter("/p", "api_key"), std::nullopt);
  EXPECT_EQ(query_parameter("/p?api_key=%zz", "api_key"), std::nullopt);
}

TEST(QueryParameterTest, ReadsBackWhatWasAdded) {
  for (std::string key : {"a&b", "a#b", "100%", "a+b", "a b", "=&?#/%+ "}) {
    const std::string url = with_query_parameter("ws://h/p?x=1#f", "api_key", key);
    const std::string target = url.substr(url.find("/p"));
    EXPECT_EQ(query_parameter(target, "api_key"), key) << url;
  }
}

}  // namespace
}  // namespace orvalen
