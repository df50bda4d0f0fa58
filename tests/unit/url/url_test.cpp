// Parts of the URL API that the WPT parsing cases do not reach: the typed accessors, the
// setters, hosts with IDNA and bytes that are not UTF-8.
#include <gtest/gtest.h>

#include "platform/url/host.h"
#include "platform/url/url.h"

namespace platform::url {
namespace {

Url parsed(std::string_view href) {
  auto url = Url::parse(href);
  EXPECT_TRUE(url.has_value()) << href;
  return url ? *url : *Url::parse("about:blank");
}

TEST(UrlAccessors, PortDropsTheSchemeDefaultAndPortOrDefaultRestoresIt) {
  struct Case {
    const char* href;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> port_or_default;
    const char* serialised;
  };
  const Case cases[] = {
      {"http://h:80/", std::nullopt, 80, "http://h/"},
      {"http://h:0080/", std::nullopt, 80, "http://h/"},
      {"https://h:443", std::nullopt, 443, "https://h/"},
      {"https://h:80", 80, 80, "https://h:80/"},
      {"ws://h", std::nullopt, 80, "ws://h/"},
      {"wss://h:0", 0, 0, "wss://h:0/"},
      {"ftp://h:21/", std::nullopt, 21, "ftp://h/"},
      {"http://127.0.0.1:65535/", 65535, 65535, "http://127.0.0.1:65535/"},
      {"foo://h:80/", 80, 80, "foo://h:80/"},
      {"foo://h/", std::nullopt, std::nullopt, "foo://h/"},
      {"file:///tmp", std::nullopt, std::nullopt, "file:///tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.href);
    const Url url = parsed(c.href);
    EXPECT_EQ(url.port(), c.port);
    EXPECT_EQ(url.port_or_default(), c.port_or_default);
    EXPECT_EQ(url.href(), c.serialised);
  }
}

TEST(UrlAccessors, ComponentsComeBackWithoutTheirDelimiters) {
  const Url url = parsed("HTTPS://us%20er:p%40ss@[::1]:8443/a/./b/../c?x=1#frag");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.username(), "us%20er");
  EXPECT_EQ(url.password(), "p%40ss");
  EXPECT_EQ(url.host(), "[::1]");
  EXPECT_EQ(url.pathname(), "/a/c");
  EXPECT_EQ(url.query(), "x=1");
  EXPECT_EQ(url.fragment(), "frag");
  EXPECT_TRUE(url.is_special());
  EXPECT_FALSE(url.has_opaque_path());

  const Url mail = parsed("mailto:someone@example.ru");
  EXPECT_EQ(mail.host(), std::nullopt);
  EXPECT_TRUE(mail.has_opaque_path());
  EXPECT_FALSE(mail.is_special());
  EXPECT_EQ(mail.pathname(), "someone@example.ru");

  const Url empty_parts = parsed("https://example.ru/?#");
  EXPECT_EQ(empty_parts.query(), "");
  EXPECT_EQ(empty_parts.fragment(), "");
  EXPECT_EQ(parsed("https://example.ru/").query(), std::nullopt);
}

TEST(UrlParse, BaseGivenAsTextMustItselfParse) {
  EXPECT_EQ(Url::parse("../x?y", "https://example.ru/a/b/c")->href(), "https://example.ru/a/x?y");
  EXPECT_FALSE(Url::parse("/x", "not a url").has_value());
  EXPECT_FALSE(Url::parse("/x", "").has_value());
  EXPECT_EQ(Url::parse("https://other.ru/", "not a url"), std::nullopt);
}

TEST(UrlHost, DomainsGoThroughUts46NonTransitional) {
  struct Case {
    const char* href;
    std::optional<std::string> host;  // nullopt: the URL fails to parse
  };
  const Case cases[] = {
      {"https://пример.рф/", "xn--e1afmkfd.xn--p1ai"},
      {"https://ПРИМЕР.РФ/", "xn--e1afmkfd.xn--p1ai"},
      {"https://%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84/", "xn--e1afmkfd.xn--p1ai"},
      {"https://faß.de/", "xn--fa-hia.de"},       // non-transitional: ß is kept, not mapped to "ss"
      {"https://Ｇｏ.com/", "go.com"},            // full-width forms are mapped
      {"https://a\xE3\x80\x82" "b.ru/", "a.b.ru"},  // U+3002 is a label separator
      {"https://XN--ZCA.ru/", "xn--zca.ru"},
      {"https://-x.ß/", "-x.xn--zca"},  // hyphen rules of IDNA2008 are not applied to ASCII labels
      {"https://a..b/", "a..b"},
      {"https://xn--/", std::nullopt},    // empty Punycode
      {"https://xn--a.ß/", std::nullopt},
      {"https://a%00b/", std::nullopt},
      {"https://a%25b/", std::nullopt},   // "%" is a forbidden domain code point once decoded
      {"https://\xC3\x28/", std::nullopt},  // invalid UTF-8 becomes U+FFFD, which IDNA refuses
      {"https://1.2.3.4.5/", std::nullopt},
      {"https://0x100000000/", std::nullopt},
      {"https://999999999999999999999999/", std::nullopt},
      {"https://4294967295/", "255.255.255.255"},
      {"https://0300.0250.1/", "192.168.0.1"},
      {"https://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]"},
      {"https://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
      {"https://[1:2:3:4:5:6:7:8:9]/", std::nullopt},
      {"foo://Host%41/", "Host%41"},  // opaque hosts keep case and escapes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.href);
    const auto url = Url::parse(c.href);
    if (!c.host) {
      EXPECT_FALSE(url.has_value()) << url->href();
      continue;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host(), c.host);
  }
}

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// UTS #46 with the options https://url.spec.whatwg.org/#concept-domain-to-ascii gives a browser:
// CheckHyphens and VerifyDnsLength off, CheckBidi and CheckJoiners on, over the whole domain.
TEST(UrlHost, DomainsAreCheckedWithTheOptionsBrowsersUse) {
  struct Case {
    std::string domain;
    std::optional<std::string> host;  // nullopt: the URL fails to parse
  };
  const Case cases[] = {
      // Symbols IDNA2008 leaves out but UTS #46 keeps valid.
      {"\u2603", "xn--n3h"},
      {"\U0001F4A9.ru", "xn--ls8h.ru"},
      // No DNS length limits: a 66-octet label, and a 330-octet name.
      {repeated("\u0436", 60), "xn--f1a" + std::string(59, 'a')},
      {repeated(repeated("\u0436", 10) + ".", 30), repeated("xn--f1aaaaaaaaaa.", 30)},
      {"x..\u00DF", "x..xn--zca"},
      // No hyphen rules, for labels that need Punycode as for plain ones.
      {"a\u2020--", "xn--a---kp0a"},
      {"-\u2020", "xn----xhn"},
      {"\u2020-", "xn----whn"},
      {"ab--c.\u00DF", "ab--c.xn--zca"},
      // Joiners only where the ContextJ rules allow them (after a virama).
      {"\u0915\u094D\u200D\u0937", "xn--11b2ezcw70k"},
      {"\u200D.example", std::nullopt},
      {"xn--1ug.example", std::nullopt},
      // The Bidi rule covers every label of a name with a right-to-left label.
      {"a.\u05D0", "a.xn--4db"},
      {"0a.\u05D0", std::nullopt},
      {"\u0300a", std::nullopt},  // a label may not start with a combining mark
      {"\u00AD", std::nullopt},   // maps to nothing: an empty host
      {"\u00DF.", "xn--zca."},
      // Punycode labels must decode to a valid label that needed the encoding.
      {"xn--ab-", std::nullopt},       // decodes to "ab"
      {"xn--xn---yna", std::nullopt},  // decodes to "xn--\u00DF"
      {"xn--ls8h=", std::nullopt},
      {"xn--te\u0161la", std::nullopt},
      {"xn--zca.xn--ls8h", "xn--zca.xn--ls8h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    const auto url = Url::parse("https://" + c.domain + "/");
    if (!c.host) {
      EXPECT_FALSE(url.has_value()) << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "failed to parse";
      continue;
    }
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->origin().serialize(), "https://" + *c.host);
  }
}

TEST(UrlParse, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  struct Case {
    std::string input;
    const char* href;
  };
  const Case cases[] = {
      {"https://h/\xFF", "https://h/%EF%BF%BD"},
      {"https://h/?\xC3", "https://h/?%EF%BF%BD"},
      {"https://h/#\xED\xA0\x80", "https://h/#%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // an encoded surrogate
      {"https://h/\xF0\x9F\x98", "https://h/%EF%BF%BD"},                     // truncated sequence
      {"https://h/\xC0\xAF", "https://h/%EF%BF%BD%EF%BF%BD"},                 // overlong "/"
      {std::string("https://h/a\0b", 13), "https://h/a%00b"},
      {"https://h/\xC3\t\xA9", "https://h/%EF%BF%BD%EF%BF%BD"},  // the tab goes, the halves stay apart
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.href);
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), c.href);
  }
}

TEST(UrlSetters, SetQueryEncodesAsTheQueryStateAndKeepsTheRest) {
  struct Case {
    const char* href;
    std::optional<std::string> query;
    const char* expected;
  };
  const Case cases[] = {
      {"https://h/p?old#f", std::string("a b=c&d'e"), "https://h/p?a%20b=c&d%27e#f"},
      {"foo://h/p", std::string("a b'"), "foo://h/p?a%20b'"},  // "'" only encoded for special schemes
      {"https://h/p", std::string("x#y"), "https://h/p?x%23y"},
      {"https://h/p", std::string("?x"), "https://h/p??x"},
      {"https://h/p", std::string("a\tb\nc"), "https://h/p?abc"},
      {"https://h/p", std::string("ж"), "https://h/p?%D0%B6"},
      {"https://h/p?old#f", std::nullopt, "https://h/p#f"},
      {"https://h/p?old", std::string(""), "https://h/p?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.href);
    Url url = parsed(c.href);
    url.set_query(c.query);
    EXPECT_EQ(url.href(), c.expected);
    EXPECT_EQ(Url::parse(url.href()), url);
  }
}

TEST(UrlSetters, SetFragmentEncodesAsTheFragmentState) {
  Url url = parsed("https://h/p?q#old");
  url.set_fragment("a b#`<>\"");
  EXPECT_EQ(url.href(), "https://h/p?q#a%20b#%60%3C%3E%22");
  EXPECT_EQ(url.fragment(), "a%20b#%60%3C%3E%22");
  url.set_fragment(std::nullopt);
  EXPECT_EQ(url.href(), "https://h/p?q");
  url.set_fragment("");
  EXPECT_EQ(url.href(), "https://h/p?q#");
}

TEST(UrlSetters, SetPathnameResolvesDotSegmentsAndEncodes) {
  struct Case {
    const char* href;
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"https://h/old?q#f", "a/b", "https://h/a/b?q#f"},
      {"https://h/old", "/a/./b/../c", "https://h/a/c"},
      {"https://h/old", "\\a\\b", "https://h/a/b"},  // backslash is a separator in special URLs
      {"https://h/old", "/a?b#c d", "https://h/a%3Fb%23c%20d"},
      {"https://h/old", "", "https://h/"},
      {"foo://h/old", "a\\b", "foo://h/a\\b"},
      {"foo:/old", "", "foo:/"},
      {"foo:/old", "//x", "foo:/.//x"},  // must not read back as an authority
      {"mailto:a@b", "/x", "mailto:a@b"},  // an opaque path cannot be replaced
      {"file:///old", "C|/x", "file:///C:/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.href) + " <- " + c.path);
    Url url = parsed(c.href);
    url.set_pathname(c.path);
    EXPECT_EQ(url.href(), c.expected);
    EXPECT_EQ(Url::parse(url.href()), url);
  }
}

// A space that ended an opaque path before "?" would, once the query is removed, end the URL and
// be trimmed on the next parse; it is stored encoded so the URL reads back the same.
TEST(UrlSetters, RemovingTheQueryOfAnOpaquePathKeepsItsSpace) {
  Url url = parsed("sc:a ?q");
  EXPECT_EQ(url.pathname(), "a%20");
  url.set_query(std::nullopt);
  EXPECT_EQ(url.href(), "sc:a%20");
  EXPECT_EQ(Url::parse(url.href()), url);
  EXPECT_EQ(parsed("sc:a b").pathname(), "a b");
}

TEST(UrlHost, Ipv6SerialisationCompressesTheFirstLongestZeroRun) {
  struct Case {
    const char* input;
    const char* serialised;
  };
  const Case cases[] = {
      {"0:0:0:0:0:0:0:0", "::"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"1:0:2:0:0:0:3:4", "1:0:2::3:4"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"ABCD::1", "abcd::1"},
      {"::1.2.3.4", "::102:304"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto address = parse_ipv6(c.input);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(serialize_ipv6(*address), c.serialised);
  }
  for (const char* bad : {"", ":", ":::", "1::2::3", "1:2:3:4:5:6:7", "12345::", "::1.2.3", "::01.2.3.4", "1:2:3:4:5:6:7:1.2.3.4"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_ipv6(bad).has_value());
  }
}

}  // namespace
}  // namespace platform::url
