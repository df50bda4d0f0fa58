/*
 * Checks two pieces of the HTTP layer with tables and direct calls. form_encode turns ordered
 * name/value pairs into a URL-encoded body. Headers stores several values per header name, and
 * names match without regard to case.
 */
#include <gtest/gtest.h>

#include "platform/http/http.h"

namespace {

using platform::http::form_encode;
using platform::http::Headers;

TEST(FormEncode, FollowsTheUrlencodedSerializer) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string expected;
  };
  // Each row is checked on its own. In {"a b","c+d"}, the space becomes + while a literal + is
  // escaped as %2B, giving "a+b=c%2Bd", so the two cannot be confused when read back.
  const Case cases[] = {
      {"no fields", {}, ""},
      {"empty name and value", {{"", ""}}, "="},
      {"space is plus, plus is escaped", {{"a b", "c+d"}}, "a+b=c%2Bd"},
      {"separators inside values", {{"k", "x&y=z"}, {"n", "1"}}, "k=x%26y%3Dz&n=1"},
      {"unreserved kept, tilde escaped", {{"k", "*-._~"}}, "k=*-._%7E"},
      {"UTF-8 bytes, upper-case hex", {{"e", "я@рф"}}, "e=%D1%8F%40%D1%80%D1%84"},
      {"controls and percent", {{"k", std::string("%\n\0", 3)}}, "k=%25%0A%00"},
      {"order kept", {{"b", "2"}, {"a", "1"}}, "b=2&a=1"},
  };
  for (const auto& c : cases) {
    // The trace labels any failing expectation with the row's name, so a table failure points to
    // its case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(form_encode(c.fields), c.expected);
  }
}

TEST(Headers, NamesCompareWithoutCaseAndValuesKeepOrder) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("Content-Type", "application/json");
  h.add("set-cookie", "b=2");
  h.add("SET-COOKIE", "c=3");
  // Three spellings of one name collect under that name in insertion order, so all() returns every
  // value and not just the last one added.
  EXPECT_EQ(h.all("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
  EXPECT_EQ(h.first("content-type"), "application/json");
  EXPECT_TRUE(h.contains("CONTENT-TYPE"));
  // Only ASCII letters fold: a name is never matched by a longer or shorter one.
  EXPECT_FALSE(h.contains("Content-Typ"));
  EXPECT_FALSE(h.contains("Content-Types"));
  // size counts entries rather than distinct names: three cookie values plus one content type make
  // 4.
  EXPECT_EQ(h.size(), 4u);
}

}  // namespace
