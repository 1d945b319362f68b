/*
 * Pins the text str() gives after each kind of edit to a JsonObject. Values are raw JSON, so a
 * string brings its own quotes. Each sample() call builds a fresh object, so edits in one check do
 * not reach the next.
 */
#include "support/json_object.h"

#include <gtest/gtest.h>

namespace orvalen::testing_support {
namespace {

JsonObject sample() { return {{"a", "1"}, {"b", R"("two")"}}; }

TEST(JsonObject, WritesMembersInOrderAsGiven) {
  EXPECT_EQ(sample().str(), R"({"a":1,"b":"two"})");
  EXPECT_EQ(JsonObject({}).str(), "{}");
}

TEST(JsonObject, SetReplacesInPlaceOrAddsAtTheEnd) {
  EXPECT_EQ(sample().set("a", "null").str(), R"({"a":null,"b":"two"})");
  EXPECT_EQ(sample().set("c", "[]").str(), R"({"a":1,"b":"two","c":[]})");
}

TEST(JsonObject, AppendRepeatsAKeyAndEraseDropsEveryCopy) {
  JsonObject o = sample();
  // Unlike set(), append() leaves the existing "a" alone, so the key appears twice until erase()
  // takes both.
  o.append("a", "3");
  EXPECT_EQ(o.str(), R"({"a":1,"b":"two","a":3})");
  EXPECT_EQ(o.erase("a").str(), R"({"b":"two"})");
}

TEST(JsonObject, MoveToEndKeepsTheValue) {
  EXPECT_EQ(sample().move_to_end("a").str(), R"({"b":"two","a":1})");
  EXPECT_EQ(sample().move_to_end("absent").str(), sample().str());
}

}  // namespace
}  // namespace orvalen::testing_support
