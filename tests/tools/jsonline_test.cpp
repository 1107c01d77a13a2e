// read_json_line: what it takes, with the members it reads, and what it refuses, with where.
#include "jsonline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace aetns {
namespace {

// Members: the members as "name=s:TEXT" or "name=i:NUMBER", joined by '|'.
std::string Members(const std::vector<JsonMember>& ms) {
  std::string out;
  for (const JsonMember& m : ms) {
    if (!out.empty()) out += "|";
    out += m.name + "=" + (m.is_string ? "s:" + m.text : "i:" + std::to_string(m.number));
  }
  return out;
}

TEST(JsonLine, TakesFlatObjectsOfStringsAndIntegers) {
  const struct {
    std::string line, members;
  } cases[] = {
      {"{}", ""},
      {" { } \r", ""},
      {R"({"title":"1.2.3","persistence":0,"value":"0401"})", "title=s:1.2.3|persistence=i:0|value=s:0401"},
      {"{ \"a\" :\t-17 , \"b\":\"\" }", "a=i:-17|b=s:"},
      {R"({"n":9223372036854775807,"m":-9223372036854775808})", "n=i:9223372036854775807|m=i:-9223372036854775808"},
      {R"({"e":"\"\\\/\b\f\n\r\t"})", "e=s:\"\\/\b\f\n\r\t"},
      {R"({"u":"\u0041\u00e9\u20ac\ud83d\ude00"})", "u=s:A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {R"({"raw":"é"})", "raw=s:\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<JsonMember> ms;
    std::string why;
    ASSERT_TRUE(read_json_line(c.line, ms, why)) << why;
    EXPECT_EQ(c.members, Members(ms));
  }
}

TEST(JsonLine, RefusesEverythingElseSayingWhereAndLeavesTheOutputAlone) {
  const struct {
    std::string line, why;
  } cases[] = {
      {"", "expected '{' at byte 1"},
      {"[1]", "expected '{' at byte 1"},
      {"{", "expected a member name at byte 2"},
      {R"({"a":1)", "expected ',' or '}' at byte 7"},
      {R"({"a":1,})", "expected a member name at byte 8"},
      {R"({"a" 1})", "expected ':' at byte 6"},
      {R"({"a":1}x)", "text after the object at byte 8"},
      {R"({"a":1}{})", "text after the object at byte 8"},
      {R"({"a":1,"a":2})", "member \"a\" given twice at byte 8"},
      {R"({a:1})", "expected a member name at byte 2"},
      {R"({"a":true})", "expected a string or an integer at byte 6"},
      {R"({"a":null})", "expected a string or an integer at byte 6"},
      {R"({"a":{}})", "expected a string or an integer at byte 6"},
      {R"({"a":[1]})", "expected a string or an integer at byte 6"},
      {R"({"a":1.5})", "not an integer at byte 7"},
      {R"({"a":1e3})", "not an integer at byte 7"},
      {R"({"a":01})", "integer with a leading zero at byte 8"},
      {R"({"a":-})", "expected digits at byte 7"},
      {R"({"a":+1})", "expected a string or an integer at byte 6"},
      {R"({"a":9223372036854775808})", "integer out of range at byte 24"},
      {R"({"a":-9223372036854775809})", "integer out of range at byte 25"},
      {R"({"a":"x)", "unterminated string at byte 8"},
      {R"({"a":"x\)", "unterminated string at byte 9"},
      {"{\"a\":\"\x01\"}", "a control character in a string at byte 8"},
      {"{\"a\":\"\t\"}", "a control character in a string at byte 8"},
      {R"({"a":"\x"})", "an unknown escape at byte 8"},
      {R"({"a":"\u12"})", "a \\u escape needs four hex digits at byte 11"},
      {R"({"a":"\u12g4"})", "a \\u escape needs four hex digits at byte 11"},
      {R"({"a":"\ude00"})", "a lone low surrogate at byte 13"},
      {R"({"a":"\ud83dx"})", "a high surrogate without its low one at byte 13"},
      {R"({"a":"\ud83d\u0041"})", "a high surrogate without its low one at byte 19"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<JsonMember> ms(1);
    ms[0].name = "kept";
    std::string why;
    EXPECT_FALSE(read_json_line(c.line, ms, why));
    EXPECT_EQ(c.why, why);
    ASSERT_EQ(1u, ms.size());
    EXPECT_EQ("kept", ms[0].name);
  }
}

}  // namespace
}  // namespace aetns
