// Origins of parsed URLs and their comparison, following
// https://html.spec.whatwg.org/multipage/browsers.html#same-origin
#include <gtest/gtest.h>

#include "platform/url/origin.h"
#include "platform/url/url.h"

namespace platform::url {
namespace {

Origin origin_of(std::string_view href) {
  const auto url = Url::parse(href);
  EXPECT_TRUE(url.has_value()) << href;
  return url ? url->origin() : Origin::opaque();
}

TEST(UrlOrigin, SameOriginComparesSchemeHostAndEffectivePort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"https://cabinet.example.ru", "https://cabinet.example.ru:443/path?q#f", true},
      {"https://CABINET.example.ru/", "https://cabinet.example.ru./", false},
      {"https://cabinet.example.ru/", "https://Cabinet.Example.RU/other", true},
      {"http://example.ru/", "https://example.ru/", false},
      {"http://example.ru:8080/", "http://example.ru/", false},
      {"http://example.ru:80/", "http://example.ru/", true},
      {"ws://example.ru/", "http://example.ru/", false},
      {"https://user:secret@example.ru/", "https://example.ru/", true},
      {"https://example.ru/", "https://sub.example.ru/", false},
      {"http://127.0.0.1:3000/", "http://0x7f.1:3000/", true},
      {"http://[::1]:3000/", "http://[0:0::1]:3000/", true},
      {"blob:https://example.ru/0f2c", "https://example.ru/", true},
      {"blob:https://example.ru:444/0f2c", "https://example.ru/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const Origin a = origin_of(c.a);
    const Origin b = origin_of(c.b);
    EXPECT_EQ(a.is_same_origin(b), c.same);
    EXPECT_EQ(b.is_same_origin(a), c.same);
  }
}

TEST(UrlOrigin, SerialisesTuplesAndOpaqueOrigins) {
  struct Case {
    const char* href;
    const char* serialised;
    bool opaque;
  };
  const Case cases[] = {
      {"https://Example.RU:443/a", "https://example.ru", false},
      {"https://example.ru:8443/a", "https://example.ru:8443", false},
      {"ftp://files.example.ru:21/", "ftp://files.example.ru", false},
      {"wss://xn--80ak6aa92e.com/", "wss://xn--80ak6aa92e.com", false},
      {"http://[::1]:8080/", "http://[::1]:8080", false},
      {"blob:http://example.ru:8080/id", "http://example.ru:8080", false},
      {"blob:ftp://example.ru/id", "null", true},
      {"blob:not a url", "null", true},
      {"blob:blob:https://example.ru/id", "null", true},
      {"file:///etc/hosts", "null", true},
      {"data:text/plain,hi", "null", true},
      {"about:blank", "null", true},
      {"selvan://callback/", "null", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.href);
    const Origin o = origin_of(c.href);
    EXPECT_EQ(o.serialize(), c.serialised);
    EXPECT_EQ(o.is_opaque(), c.opaque);
    EXPECT_EQ(o.as_tuple() == nullptr, c.opaque);
  }
}

TEST(UrlOrigin, TupleLeavesOutTheDefaultPort) {
  const Origin o = origin_of("https://example.ru:443/");
  ASSERT_NE(o.as_tuple(), nullptr);
  EXPECT_EQ(*o.as_tuple(), (Origin::Tuple{"https", "example.ru", std::nullopt}));
  EXPECT_TRUE(o.is_same_origin(Origin::tuple("https", "example.ru", std::nullopt)));
  EXPECT_FALSE(o.is_same_origin(Origin::tuple("https", "example.ru", 8443)));
}

TEST(UrlOrigin, OpaqueOriginIsSameOriginOnlyWithItself) {
  const auto url = Url::parse("data:text/html,<p>hi</p>");
  ASSERT_TRUE(url.has_value());
  const Origin first = url->origin();
  const Origin copy = first;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the point
  const Origin second = url->origin();  // each request for the origin of such a URL makes a new one

  EXPECT_TRUE(first.is_same_origin(first));
  EXPECT_TRUE(first.is_same_origin(copy));
  EXPECT_FALSE(first.is_same_origin(second));
  EXPECT_FALSE(Origin::opaque().is_same_origin(Origin::opaque()));
  EXPECT_FALSE(first.is_same_origin(origin_of("https://example.ru/")));
}

}  // namespace
}  // namespace platform::url
