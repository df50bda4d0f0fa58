/*
 * Exercises the JSON module along three paths. parse accepts or refuses whole texts, judging
 * duplicate keys, malformed UTF-8 and depth against json::max_depth. A Reader from parse_object or
 * parse_record pulls typed keys, keeps its first error and reports it from finish(). The writers
 * write_compact, write_sorted and quote are checked, including under locales whose C library
 * writes a decimal comma. Reader tests follow one order of calls: parse, read keys, then finish,
 * and only finish decides success, because reads return defaults instead of failing.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "support/locales/user_locale.h"

namespace json = platform::json;

TEST(JsonParse, AcceptsAndRefusesTexts) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Duplicate keys are refused only within one object. The same key in sibling objects or at two
  // nesting levels is accepted, and an escaped spelling counts as the same key once unescaped.
  const Case cases[] = {
      {R"({"a":1,"b":[1,2,{"c":null}]})", true},
      {" \t\r\n{\"a\":\"\xD0\xAF\"} \n", true},
      {R"("\ud83d\ude00")", true},                            // a surrogate pair
      {R"({"a":1,"a":2})", false},                            // key twice
      {R"({"a":{"x":1,"y":{"z":1,"z":1}}})", false},          // key twice, deep down
      {R"([{"a":1},{"a":1}])", true},                          // same key in two objects
      {R"({"a":{"a":1}})", true},                              // same key at two levels
      {R"({"a":1,"\u0061":2})", false},                       // twice, once escaped
      {"{\"a\":\"\xC3\x28\"}", false},                        // invalid UTF-8 in a string
      {"{\"a\":\"\xED\xA0\x80\"}", false},                    // encoded surrogate
      {"{\"\xFF\":1}", false},                                // invalid UTF-8 in a key
      {R"("\ud800")", false},                                 // lone surrogate escape
      {"\xEF\xBB\xBF{}", false},                              // byte order mark
      {R"({"a":1} x)", false},                                // text after the value
      {R"({"a":1}{})", false},
      {"", false},
      {"{", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"// c\n{}", false},                                    // comments
      {"NaN", false},
      {"1e400", false},                                       // overflows a double
      {"\"a\nb\"", false},                                 // raw control character in a string
      {"'a'", false},
      {"01", false},
      {std::string(json::max_depth, '[') + std::string(json::max_depth, ']'), true},
      {std::string(json::max_depth + 1, '[') + std::string(json::max_depth + 1, ']'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Only whether parsing succeeds is checked. The last two rows show that exactly max_depth
    // nested arrays are accepted and one more level is refused.
    EXPECT_EQ(json::parse(c.text).ok(), c.ok);
  }
}

TEST(JsonParse, FarTooDeepTextIsAnErrorNotACrash) {
  // A million opening brackets with no closers go far past max_depth, and the test expects an
  // error value to come back from parse.
  std::string text(1'000'000, '[');
  EXPECT_FALSE(json::parse(text).ok());
}

namespace {

// Reads a single key of a one-key object with the given read, returning whether it succeeded.
template <typename Read>
bool reads(const std::string& text, Read read) {
  // Unknown::Ignore keeps the unread-key check from failing, so only the single read decides the
  // outcome.
  auto obj = json::parse_object(text, json::Unknown::Ignore);
  if (!obj) return false;
  // The read's own return value is thrown away; a failed read shows only through finish().
  read(*obj);
  return obj->finish().ok();
}

}  // namespace

TEST(JsonReader, TypesAreExact) {
  struct Case {
    std::string value;
    bool u64, u32, i64, f64_any, f64_float_only, string, boolean;
  };
  // Integer readers want a JSON integer within their range. 4294967296 is one past u32, and
  // 18446744073709551615 is the largest u64 but beyond i64. One more than that is no longer taken
  // as an integer, so only the f64 readers accept it. "-0" still counts as an unsigned integer,
  // and FloatOnly refuses any number written without a fraction or exponent.
  const Case cases[] = {
      //  value                    u64    u32    i64    f64any f64flt string bool
      {"0", true, true, true, true, false, false, false},
      {"-0", true, true, true, true, false, false, false},
      {"7", true, true, true, true, false, false, false},
      {"4294967295", true, true, true, true, false, false, false},
      {"4294967296", true, false, true, true, false, false, false},
      {"18446744073709551615", true, false, false, true, false, false, false},
      {"18446744073709551616", false, false, false, true, true, false, false},  // a float now
      {"-1", false, false, true, true, false, false, false},
      {"1.0", false, false, false, true, true, false, false},
      {"1e2", false, false, false, true, true, false, false},
      {"true", false, false, false, false, false, false, true},
      {"\"1\"", false, false, false, false, false, true, false},
      {"[]", false, false, false, false, false, false, false},
      {"{}", false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Wrapping each value as the single key k lets one text serve all seven readers.
    const std::string text = "{\"k\":" + c.value + "}";
    EXPECT_EQ(reads(text, [](json::Reader& r) { (void)r.required_u64("k"); }), c.u64);
    EXPECT_EQ(reads(text, [](json::Reader& r) { (void)r.required_u32("k"); }), c.u32);
    EXPECT_EQ(reads(text, [](json::Reader& r) { (void)r.required_i64("k"); }), c.i64);
    EXPECT_EQ(reads(text, [](json::Reader& r) { (void)r.required_f64("k"); }), c.f64_any);
    EXPECT_EQ(reads(text, [](json::Reader& r) { (void)r.required_f64("k", json::Number::FloatOnly); }),
              c.f64_float_only);
    EXPECT_EQ(reads(text, [](json::Reader& r) { (void)r.required_string("k"); }), c.string);
    EXPECT_EQ(reads(text, [](json::Reader& r) { (void)r.required_bool("k"); }), c.boolean);
  }
}

TEST(JsonReader, RequiredAndOptionalKeys) {
  struct Case {
    std::string text;
    json::Null null;
    bool required_ok, optional_ok, optional_present;
  };
  // Under Null::Absent, null reads like a missing key for optional reads, while Null::Refuse makes
  // null an error. A required read refuses both null and absence, and a value of the wrong type
  // fails even the optional read.
  const Case cases[] = {
      {R"({"k":"v"})", json::Null::Absent, true, true, true},
      {R"({})", json::Null::Absent, false, true, false},
      {R"({"k":null})", json::Null::Absent, false, true, false},
      {R"({"k":null})", json::Null::Refuse, false, false, false},
      {R"({"k":1})", json::Null::Absent, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reads(c.text, [](json::Reader& r) { (void)r.required_string("k"); }), c.required_ok);
    // The text is parsed again because the required read above used its own Reader inside reads.
    auto obj = json::parse_object(c.text, json::Unknown::Ignore);
    ASSERT_TRUE(obj.ok());
    auto v = obj->optional_string("k", c.null);
    // Success comes from finish, while presence comes from the returned optional. The two can
    // differ, as with an absent key, which is fine but yields nothing.
    EXPECT_EQ(obj->finish().ok(), c.optional_ok);
    EXPECT_EQ(v.has_value(), c.optional_present);
  }
}

TEST(JsonReader, FirstErrorIsKeptAndLaterReadsGiveDefaults) {
  auto obj = json::parse_object(R"({"a":"x","b":2,"c":"y"})", json::Unknown::Ignore);
  ASSERT_TRUE(obj.ok());
  // "a" holds a string, so this read fails, returns 0 and records the error.
  EXPECT_EQ(obj->required_u64("a"), 0u);
  EXPECT_EQ(obj->required_u64("b"), 0u);  // readable, but the reader has already failed
  auto done = obj->finish();
  ASSERT_FALSE(done.ok());
  // The kept error names the first failing key in quotes, not any later one.
  EXPECT_NE(done.error().text.find("\"a\""), std::string::npos) << done.error().text;
}

TEST(JsonReader, UnknownKeysIgnoredOrRefusedAtEveryLevel) {
  const std::string text = R"({"a":1,"inner":{"b":2,"extra":3},"list":[{"c":1}]})";
  // Every key except "extra" is read, so the only unknown key sits in the inner object. The outer
  // mode governs top-level keys, and the inner mode applies to both "inner" and each object in
  // "list".
  auto read = [&](json::Unknown outer, json::Unknown inner) {
    auto obj = json::parse_object(text, outer);
    EXPECT_TRUE(obj.ok());
    (void)obj->required_u64("a");
    auto in = obj->required_object("inner", inner);
    (void)in.required_u64("b");
    for (auto& item : obj->array_objects("list", inner)) (void)item.required_u64("c");
    return obj->finish().ok();
  };
  // The result follows the inner mode alone, since the top level has no unread keys.
  EXPECT_TRUE(read(json::Unknown::Ignore, json::Unknown::Ignore));
  EXPECT_TRUE(read(json::Unknown::Refuse, json::Unknown::Ignore));
  EXPECT_FALSE(read(json::Unknown::Refuse, json::Unknown::Refuse));
  EXPECT_FALSE(read(json::Unknown::Ignore, json::Unknown::Refuse));

  // Here the stray key is at the top: leaving "b" unread under Refuse fails finish.
  auto top = json::parse_object(R"({"a":1,"b":2})", json::Unknown::Refuse);
  ASSERT_TRUE(top.ok());
  (void)top->required_u64("a");
  EXPECT_FALSE(top->finish().ok());
}

TEST(JsonReader, RecordReadsObjectOrArrayOfTheSameFields) {
  struct Case {
    std::string text;
    bool ok;
    std::string version;
    std::optional<std::uint32_t> build;
  };
  // parse_record takes either an object holding the named fields in any order, or an array giving
  // them by position. The array must follow the listed field order and have exactly that length,
  // and a null element reads as an absent optional.
  const Case cases[] = {
      {R"({"version":"1.2.3","build":5})", true, "1.2.3", 5},
      {R"({"build":5,"version":"1.2.3"})", true, "1.2.3", 5},
      {R"(["1.2.3",5])", true, "1.2.3", 5},
      {R"(["1.2.3",null])", true, "1.2.3", std::nullopt},
      {R"(["1.2.3"])", false, "", std::nullopt},           // too short
      {R"(["1.2.3",5,6])", false, "", std::nullopt},       // too long
      {R"([5,"1.2.3"])", false, "", std::nullopt},         // wrong order
      {R"("1.2.3")", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto obj = json::parse_record(c.text, {"version", "build"}, json::Unknown::Ignore);
    bool ok = obj.ok();
    std::string version;
    std::optional<std::uint32_t> build;
    if (ok) {
      version = obj->required_string("version");
      build = obj->optional_u32("build");
      ok = obj->finish().ok();
    }
    EXPECT_EQ(ok, c.ok);
    // Values are compared only for rows expected to succeed, since failed rows leave defaults.
    if (c.ok) {
      EXPECT_EQ(version, c.version);
      EXPECT_EQ(build, c.build);
    }
  }
}

TEST(JsonReader, CallerProblemsBecomeTheReadersError) {
  auto obj = json::parse_object(R"({"zoom":9.0})", json::Unknown::Ignore);
  ASSERT_TRUE(obj.ok());
  double zoom = obj->required_f64("zoom");
  // fail() records a caller's own check as the reader's error, and finish reports that text
  // unchanged.
  if (zoom > 3.0) obj->fail("zoom out of range");
  auto done = obj->finish();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().text, "zoom out of range");
}

TEST(JsonWrite, CompactKeepsDeclaredOrderAndRawUtf8) {
  json::Value v = json::Value::object();
  v["z"] = 1;
  v["a"] = "Сельван";
  v["m"] = json::Value::array({true, nullptr, 1.5});
  EXPECT_EQ(json::write_compact(v), "{\"z\":1,\"a\":\"Сельван\",\"m\":[true,null,1.5]}");
}

TEST(JsonWrite, SortedOrdersKeysByBytesAtEveryLevel) {
  json::Value v = json::Value::object();
  v["b"] = json::Value::object({{"y", 1}, {"x", 2}});
  v["a"] = "ё";
  v["B"] = 0;
  // Byte order puts upper-case B before lower-case a, and the nested object is sorted too.
  EXPECT_EQ(json::write_sorted(v), "{\"B\":0,\"a\":\"ё\",\"b\":{\"x\":2,\"y\":1}}");
}

TEST(JsonWrite, QuoteMakesALiteralThatReadsBackToTheSameText) {
  // The cases cover quotes, backslashes, slashes, control characters, multi-byte text and an
  // embedded NUL. The NUL is kept by building that string with an explicit length of 10.
  const std::string texts[] = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      "</script><script>alert(1)</script>",
      "line\nbreak\ttab\r\x01\x1f",
      "Сельван «ёж» \xE2\x80\xA8 \xF0\x9F\x98\x80",
      std::string("nul\0inside", 10),
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    std::string literal = json::quote(t);
    ASSERT_GE(literal.size(), 2u);
    EXPECT_EQ(literal.front(), '"');
    EXPECT_EQ(literal.back(), '"');
    // No raw line break or NUL may appear in the literal, so these characters must come out
    // escaped.
    for (char ch : literal) EXPECT_FALSE(ch == '\n' || ch == '\r' || ch == '\0');
    auto back = json::parse(literal);
    ASSERT_TRUE(back.ok());
    // The round trip through parse must give back the exact original bytes.
    EXPECT_EQ(back->get<std::string>(), t);
  }
  // Non-ASCII text stays unescaped inside the literal.
  EXPECT_EQ(json::quote("Сельван"), "\"Сельван\"");
}

TEST(JsonWrite, InvalidUtf8IsReplacedNotFatal) {
  // The invalid byte is replaced by a fixed three-byte sequence, and the bytes around it are kept.
  EXPECT_EQ(json::quote("a\xFF" "b"), "\"a\xEF\xBF\xBD" "b\"");
}

// GTK's start gives the process the user's locale, in which the C library reads and writes numbers
// with a decimal comma: the files and messages must read and write fractions as in C.
TEST(JsonLocale, FractionsReadAndWriteAsInCInTheUsersLocale) {
  for (const char* locale : {"ru_RU.UTF-8", "tr_TR.UTF-8", "de_DE.UTF-8"}) {
    SCOPED_TRACE(locale);
    // taken() reports whether the locale could be set. The next assertion confirms the comma
    // decimal point, so the test really runs under it.
    const test_locales::UserLocale user(locale);
    ASSERT_TRUE(user.taken()) << "the build compiles the locale into build/test-locales";
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    auto read = json::parse_object("{\"zoom\":1.25,\"scale\":-2.5e-1}", json::Unknown::Refuse);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->required_f64("zoom"), 1.25);
    EXPECT_EQ(read->required_f64("scale"), -0.25);
    // Writing keeps C notation too: a whole number keeps ".0", and a small value uses an exponent
    // with at least two digits.
    EXPECT_EQ(json::write_compact(json::Value::array({1.25, 0.1, -1e-7, 3.0})), "[1.25,0.1,-1e-07,3.0]");
  }
}
