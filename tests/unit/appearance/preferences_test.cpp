/*
 * Checks the appearance Preferences record and the AccountAppearance record that wraps it, along
 * with the json() writers they share. valid() must accept only exact known texts for skin, theme,
 * tone and chatSurface, and must ignore the two booleans. json() must write compact text in a
 * fixed key order, or null for an empty optional. parse() reads either an object or a positional
 * array and rejects missing, foreign, repeated or mistyped keys. AccountAppearance must round-trip
 * through its own text and skip unknown top-level keys, while its preferences keep Preferences'
 * strict rules.
 */
#include "appearance/preferences.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace appearance {
namespace {

// Shared baseline whose argument order is skin, theme, tone, glass, motion, chat_surface, the same
// order as the array form and the written keys. Every table case changes exactly one field of a
// fresh copy.
Preferences sample() { return Preferences{"liquid", "dark", "aurora", true, false, "transparent"}; }

// The failing rows differ from accepted texts only by a capital letter, a leading space or a
// trailing newline, so matching must be exact with no trimming or case folding.
TEST(Preferences, ValidAcceptsExactlyTheKnownTexts) {
  struct Case {
    std::string field;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"skin", "liquid", true},         {"skin", "dsh", true},          {"skin", "Liquid", false},
      {"skin", " liquid", false},       {"skin", "", false},            {"theme", "dark", true},
      {"theme", "light", true},         {"theme", "system", true},      {"theme", "auto", false},
      {"tone", "blue", true},           {"tone", "sage", true},         {"tone", "rose", true},
      {"tone", "peach", true},          {"tone", "silver", true},       {"tone", "aurora", true},
      {"tone", "clouds", true},         {"tone", "lagoon", true},       {"tone", "lavender", true},
      {"tone", "graphite", true},       {"tone", "Aurora", false},      {"tone", "blue\n", false},
      {"chatSurface", "panel", true},   {"chatSurface", "transparent", true},
      {"chatSurface", "glass", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + "=" + c.text);
    // A fresh copy per case keeps an earlier case's change from leaking into the next one.
    Preferences p = sample();
    if (c.field == "skin") p.skin = c.text;
    if (c.field == "theme") p.theme = c.text;
    if (c.field == "tone") p.tone = c.text;
    // The table uses the JSON key chatSurface, which maps to the member chat_surface.
    if (c.field == "chatSurface") p.chat_surface = c.text;
    EXPECT_EQ(p.valid(), c.valid);
  }
  // The booleans are not examined.
  Preferences p = sample();
  // Starting from sample(), the two flips give glass false and motion true, and valid() must still
  // hold.
  p.glass = !p.glass;
  p.motion = !p.motion;
  EXPECT_TRUE(p.valid());
}

// The comparison is exact, so spaces between tokens or a different key order would fail. An empty
// optional must come out as the bare literal null.
TEST(Preferences, WritesCompactJsonInFieldOrder) {
  EXPECT_EQ(json(std::optional<Preferences>(sample())),
            R"({"skin":"liquid","theme":"dark","tone":"aurora","glass":true,"motion":false,"chatSurface":"transparent"})");
  EXPECT_EQ(json(std::optional<Preferences>()), "null");
}

TEST(Preferences, ReadsTheObjectAndArrayFormsStrictly) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string error_part;  // a piece of the error text
  };
  const std::string good =
      R"({"skin":"liquid","theme":"dark","tone":"aurora","glass":true,"motion":false,"chatSurface":"transparent"})";
  // Rows with an empty error_part only require a failure, because find("") always matches at
  // position 0.
  const Case cases[] = {
      {"object", good, true, ""},
      {"keys in another order", R"({"chatSurface":"transparent","motion":false,"glass":true,"tone":"aurora","theme":"dark","skin":"liquid"})", true, ""},
      {"array", R"(["liquid","dark","aurora",true,false,"transparent"])", true, ""},
      // Reading does not judge the texts; valid() does.
      {"unknown texts are read", R"({"skin":"x","theme":"y","tone":"z","glass":true,"motion":false,"chatSurface":"w"})", true, ""},
      {"missing key", R"({"skin":"liquid","theme":"dark","tone":"aurora","glass":true,"motion":false})", false, "struct Preferences"},
      {"foreign key", R"({"skin":"liquid","theme":"dark","tone":"aurora","glass":true,"motion":false,"chatSurface":"panel","x":1})", false, "struct Preferences"},
      {"repeated key", R"({"skin":"liquid","skin":"dsh","theme":"dark","tone":"aurora","glass":true,"motion":false,"chatSurface":"panel"})", false, ""},
      {"boolean as text", R"({"skin":"liquid","theme":"dark","tone":"aurora","glass":"true","motion":false,"chatSurface":"panel"})", false, "struct Preferences"},
      {"text as number", R"({"skin":1,"theme":"dark","tone":"aurora","glass":true,"motion":false,"chatSurface":"panel"})", false, "struct Preferences"},
      {"null value", R"({"skin":null,"theme":"dark","tone":"aurora","glass":true,"motion":false,"chatSurface":"panel"})", false, "struct Preferences"},
      {"short array", R"(["liquid","dark","aurora",true,false])", false, "struct Preferences with 6 elements"},
      {"long array", R"(["liquid","dark","aurora",true,false,"panel","x"])", false, "struct Preferences with 6 elements"},
      {"array with a wrong type", R"(["liquid","dark","aurora",true,"no","panel"])", false, "struct Preferences"},
      {"not a record", R"("liquid")", false, "struct Preferences"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = Preferences::parse(c.text);
    // ASSERT stops at the first row whose outcome differs, and prints the parser's error text when
    // reading failed.
    ASSERT_EQ(read.ok(), c.ok) << (read.ok() ? "" : read.error().text);
    if (c.ok) continue;
    // The error must name the failing record, for example "struct Preferences with 6 elements" for
    // an array of 5 or 7 items.
    EXPECT_NE(read.error().text.find(c.error_part), std::string::npos) << read.error().text;
  }
  // Both the object and the array form must read back equal to sample(), which ties array
  // positions to field order.
  EXPECT_EQ(*Preferences::parse(good), sample());
  EXPECT_EQ(*Preferences::parse(R"(["liquid","dark","aurora",true,false,"transparent"])"), sample());
}

TEST(AccountAppearance, RoundTripsThroughItsCompactText) {
  // The upper-case input shows that the written form is lower case, as the expected text below
  // requires.
  const auto user = platform::uuid::Uuid::parse("6F9619FF-8B86-4D01-B42D-00CF4FC964FF");
  ASSERT_TRUE(user);
  const AccountAppearance value{*user, true, sample()};
  const std::string text = json(std::optional<AccountAppearance>(value));
  EXPECT_EQ(text,
            R"({"user":"6f9619ff-8b86-4d01-b42d-00cf4fc964ff","local":true,"preferences":)"
            R"({"skin":"liquid","theme":"dark","tone":"aurora","glass":true,"motion":false,"chatSurface":"transparent"}})");
  // Reading the written text must give a value equal to the original in user, local and
  // preferences.
  auto back = AccountAppearance::parse(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, value);
}

// At the top level an unknown key is skipped together with its nested value. Inside preferences an
// extra key still fails with Preferences' own error.
TEST(AccountAppearance, SkipsForeignTopLevelKeysButNotForeignPreferences) {
  const std::string prefs =
      R"({"skin":"liquid","theme":"dark","tone":"aurora","glass":true,"motion":false,"chatSurface":"transparent"})";
  const std::string user = R"("6f9619ff-8b86-4d01-b42d-00cf4fc964ff")";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string error_part;
  };
  // The user field must be a UUID, so a plain word fails with an error that mentions user. A
  // trailing token after the closing brace also fails.
  const Case cases[] = {
      {"extra top-level key", R"({"user":)" + user + R"(,"local":false,"extra":{"any":[1]},"preferences":)" + prefs + "}", true, ""},
      {"array form", "[" + user + ",false," + prefs + "]", true, ""},
      {"array form with preferences as array", "[" + user + R"(,false,["liquid","dark","aurora",true,false,"transparent"]])", true, ""},
      {"upper-case user", R"({"user":"6F9619FF-8B86-4D01-B42D-00CF4FC964FF","local":false,"preferences":)" + prefs + "}", true, ""},
      {"extra key in preferences",
       R"({"user":)" + user + R"(,"local":false,"preferences":{"skin":"liquid","theme":"dark","tone":"aurora","glass":true,"motion":false,"chatSurface":"transparent","x":0}})",
       false, "struct Preferences"},
      {"user not a UUID", R"({"user":"me","local":false,"preferences":)" + prefs + "}", false, "user"},
      {"local missing", R"({"user":)" + user + R"(,"preferences":)" + prefs + "}", false, "struct AccountAppearance"},
      {"local as text", R"({"user":)" + user + R"(,"local":"false","preferences":)" + prefs + "}", false, "struct AccountAppearance"},
      {"preferences null", R"({"user":)" + user + R"(,"local":false,"preferences":null})", false, "struct Preferences"},
      {"short array", "[" + user + ",false]", false, "struct AccountAppearance with 3 elements"},
      {"repeated user", R"({"user":)" + user + R"(,"user":)" + user + R"(,"local":false,"preferences":)" + prefs + "}", false, ""},
      {"trailing text", R"({"user":)" + user + R"(,"local":false,"preferences":)" + prefs + "} x", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = AccountAppearance::parse(c.text);
    ASSERT_EQ(read.ok(), c.ok) << (read.ok() ? "" : read.error().text);
    // Every accepted row carries the same user and preferences, so both are checked. The user
    // comes back lower case even from upper-case input.
    if (c.ok) {
      EXPECT_EQ(read->preferences, sample());
      EXPECT_EQ(read->user.to_string(), "6f9619ff-8b86-4d01-b42d-00cf4fc964ff");
    } else {
      EXPECT_NE(read.error().text.find(c.error_part), std::string::npos) << read.error().text;
    }
  }
}

// The output is a quoted literal. Quote and backslash are escaped, newline and carriage return
// become \n and \r, and non-ASCII text passes through unescaped, so no input can close the literal
// early.
TEST(AppearanceJson, TextsBecomeStringLiteralsThatCannotEndEarly) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4312", R"("http://127.0.0.1:4312")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\r", R"("line\nnext\r")"},
      {"Настроить общее оформление", "\"Настроить общее оформление\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json(std::string_view(c.text)), c.want);
  }
}

}  // namespace
}  // namespace appearance
