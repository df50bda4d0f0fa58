// application/x-www-form-urlencoded and percent-decoding
// (https://url.spec.whatwg.org/#application/x-www-form-urlencoded, #percent-decode).
#include <gtest/gtest.h>

#include "platform/url/percent_encoding.h"
#include "platform/url/url.h"

namespace platform::url {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Only a % followed by two hex digits, in either case, becomes one byte; anything else, including
// a lone % or a '+', is copied as it is. For example, in "%%41" the first % is not followed by hex
// and stays, then %41 becomes A.
TEST(PercentDecode, DecodesValidEscapesAndKeepsTheRest) {
  struct Case {
    std::string input;
    std::string decoded;
  };
  const Case cases[] = {
      {"%41%42c", "ABc"},
      {"%c3%A9", "\xC3\xA9"},
      {"%zz%4", "%zz%4"},
      {"%", "%"},
      {"100%", "100%"},
      {"%%41", "%A"},
      {"%2541", "%41"},  // decoded once, not twice
      {"%00x", std::string("\0x", 2)},
      {"%FF", "\xFF"},  // bytes, not text: no replacement here
      {"a+b", "a+b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(percent_decode(c.input), c.decoded);
  }
}

// Splits on &, drops empty pieces, and splits each piece at its first =. It turns + into a space
// before percent-decoding, then reads the bytes as UTF-8 with invalid sequences replaced.
// Duplicate names are kept in order.
TEST(FormUrlencoded, ParsesNamesAndValues) {
  struct Case {
    const char* input;
    Pairs pairs;
  };
  const Case cases[] = {
      {"a=b&c=d", {{"a", "b"}, {"c", "d"}}},
      {"a+b=c+d%2B", {{"a b", "c d+"}}},
      {"&&a&&", {{"a", ""}}},
      {"=x&y=", {{"", "x"}, {"y", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a=%zz%", {{"a", "%zz%"}}},
      {"%D0%B6=%E2%82%AC", {{"ж", "€"}}},
      {"a=%FF", {{"a", "\xEF\xBF\xBD"}}},  // invalid UTF-8 decodes to U+FFFD
      {"dup=1&dup=2", {{"dup", "1"}, {"dup", "2"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_form_urlencoded(c.input), c.pairs);
  }
}

// A space becomes +, and only letters, digits and *-._ stay literal. Invalid UTF-8 in a value is
// replaced by U+FFFD before encoding, so a stray byte becomes %EF%BF%BD.
TEST(FormUrlencoded, SerialisesWithTheFormEncodeSet) {
  struct Case {
    Pairs pairs;
    const char* serialised;
  };
  const Case cases[] = {
      {{{"a", "b"}, {"c", "d"}}, "a=b&c=d"},
      {{{"a b", "c+d"}}, "a+b=c%2Bd"},
      {{{"*-._", "~!'()"}}, "*-._=%7E%21%27%28%29"},
      {{{"&=", "#%"}}, "%26%3D=%23%25"},
      {{{"ж", "€"}}, "%D0%B6=%E2%82%AC"},
      {{{"", ""}, {"", ""}}, "=&="},
      {{{"bad", "\xFF"}}, "bad=%EF%BF%BD"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serialised);
    EXPECT_EQ(serialize_form_urlencoded(c.pairs), c.serialised);
  }
}

TEST(FormUrlencoded, SerialisedPairsParseBackUnchanged) {
  const Pairs pairs = {{"redirect_uri", "http://127.0.0.1:53127/callback?x=1&y=2"},
                       {"state", "a b+c/d=="},
                       {"name", "Сельван ☃"},
                       {"", "="}};
  // The round trip holds for valid UTF-8: values holding & = ? / and +, non-ASCII text and an
  // empty name all come back unchanged.
  EXPECT_EQ(parse_form_urlencoded(serialize_form_urlencoded(pairs)), pairs);
}

// Each case pairs characters a set encodes with some it leaves alone. For example, the path set
// encodes ? ` { } but keeps ^ and |, while the userinfo set encodes both of those too.
TEST(PercentEncode, EachSetEncodesWhatItsComponentMustNotHoldLiterally) {
  struct Case {
    EncodeSet set;
    const char* input;
    const char* encoded;
  };
  const Case cases[] = {
      {EncodeSet::C0Control, "a b\x7F\x01", "a b%7F%01"},
      {EncodeSet::Fragment, " \"<>`#", "%20%22%3C%3E%60#"},
      {EncodeSet::Query, " \"#<>'", "%20%22%23%3C%3E'"},
      {EncodeSet::SpecialQuery, "'", "%27"},
      {EncodeSet::Path, "?`{}^|", "%3F%60%7B%7D^|"},
      {EncodeSet::Userinfo, "/:;=@[\\]^|", "%2F%3A%3B%3D%40%5B%5C%5D%5E%7C"},
      {EncodeSet::Component, "$%&+,", "%24%25%26%2B%2C"},
      {EncodeSet::FormUrlencoded, "!'()~*", "%21%27%28%29%7E*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(percent_encode(c.input, c.set), c.encoded);
  }
}

}  // namespace
}  // namespace platform::url
