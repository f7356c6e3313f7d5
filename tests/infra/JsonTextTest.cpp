#include "infra/JsonText.h"

#include <gtest/gtest.h>

using namespace kva;

TEST(JsonTextTest, NestingIsCountedOutsideStrings) {
  struct TCase {
    std::string Text;
    size_t Limit;
    bool Within;
  };
  const TCase Cases[] = {
      {"{}", 1, true},
      {"{\"a\":[1]}", 1, false},
      {"{\"a\":[1]}", 2, true},
      {"\"[[[[\"", 1, true},             // brackets in a string
      {"[\"\\\"[[[\"]", 1, true},         // an escaped quote does not end the string
      {"[\"\\\\\",[[]]]", 2, false},      // an escaped backslash does
      {"]]]][", 1, true},                 // stray closers do not hide an opener
      {std::string(600, '['), MaxJsonNesting, false},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(JsonNestingWithin(Case.Text, Case.Limit), Case.Within) << Case.Text;
}

TEST(JsonTextTest, TextNestedTooDeepReadsAsInvalid) {
  // A few hundred kilobytes that nlohmann parses, but whose copy or dump overflows the stack.
  const std::string Deep = "{\"data\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_TRUE(ParseJsonText(Deep).is_discarded());
  EXPECT_TRUE(ParseJsonText<nlohmann::ordered_json>(Deep).is_discarded());
  EXPECT_EQ(ParseJsonText(R"({"path":"/","data":[[1]]})")["data"][0][0], 1);
  EXPECT_TRUE(ParseJsonText("{").is_discarded());
}
