/*
 * Checks platform::semver::Version: parse accepts only strict semantic-version strings and returns
 * an empty optional for anything else, and to_string gives back the parsed text unchanged. Two
 * orderings are compared: precedence follows the semver rules and ignores build metadata, while
 * <=> and == also tell versions apart by metadata, with a version lacking metadata sorting first.
 */
#include "platform/semver/semver.h"

#include <gtest/gtest.h>

#include <vector>

using platform::semver::Version;

// The cases include hyphens inside pre-release identifiers, a pre-release that starts with hyphens
// ("---RC-SNAPSHOT..."), an alphanumeric identifier starting with zero ("0A"), and the largest
// 64-bit value as the major number.
TEST(Semver, ParsesValidVersions) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  };
  const Case cases[] = {
      {"0.0.0", 0, 0, 0, "", ""},
      {"1.3.2", 1, 3, 2, "", ""},
      {"10.20.30", 10, 20, 30, "", ""},
      {"1.4.0-beta.1", 1, 4, 0, "beta.1", ""},
      {"1.4.0+7", 1, 4, 0, "", "7"},
      {"1.0.0-alpha-a.b-c-somethinglong+build.1-aef.1-its-okay", 1, 0, 0, "alpha-a.b-c-somethinglong",
       "build.1-aef.1-its-okay"},
      {"1.0.0+0.build.1-rc.10000aaa-kk-0.1", 1, 0, 0, "", "0.build.1-rc.10000aaa-kk-0.1"},
      {"1.0.0-0A.is.legal", 1, 0, 0, "0A.is.legal", ""},
      {"1.2.3----RC-SNAPSHOT.12.9.1--.12+788", 1, 2, 3, "---RC-SNAPSHOT.12.9.1--.12", "788"},
      {"1.0.0+001", 1, 0, 0, "", "001"},  // leading zeros are fine in build metadata
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Version::parse(c.text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre, c.pre);
    EXPECT_EQ(v->build, c.build);
    // Exact round-tripping proves nothing is normalised: "1.0.0+001" keeps its "001".
    EXPECT_EQ(v->to_string(), c.text);
  }
}

// Refused forms include a "v" prefix, surrounding whitespace, leading zeros in numeric fields and
// numeric pre-release identifiers ("01", "00"), empty identifiers, characters outside
// [0-9A-Za-z-], a second "+", and 18446744073709551616, which overflows 64 bits.
TEST(Semver, RefusesInvalidVersions) {
  const char* bad[] = {
      "",         "1",          "1.2",        "1.2.3.4",     "v1.3.2",     "V1.3.2",
      " 1.3.2",   "1.3.2 ",     "1.3.2\n",    "01.3.2",      "1.03.2",     "1.3.02",
      "1.3.2-",   "1.3.2+",     "1.3.2-.a",   "1.3.2-a..b",  "1.3.2-a.",   "1.3.2+a..b",
      "1.3.2-01", "1.3.2-a.00", "1.3.2-a_b",  "1.3.2+a b",   "1.3.2-ä",    "-1.3.2",
      "+1.3.2",   "1.-3.2",     "1.3.+2",     "1.3.2+a+b",   "a.b.c",      "1..2",
      "18446744073709551616.0.0",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(Version::parse(b).has_value());
  }
}

TEST(Semver, PrecedenceFollowsSemverOrgRuleEleven) {
  // semver.org §11.4's example chain, then the numeric fields.
  const char* ascending[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",            "1.0.1",       "1.1.0",
      "1.9.0",       "1.10.0",        "2.0.0",
  };
  std::vector<Version> vs;
  for (const char* a : ascending) vs.push_back(*Version::parse(a));
  for (std::size_t i = 0; i < vs.size(); ++i) {
    for (std::size_t j = 0; j < vs.size(); ++j) {
      SCOPED_TRACE(std::string(ascending[i]) + " vs " + ascending[j]);
      // The list is ascending, so the expected order is just the order of the indexes; every pair
      // is tried both ways and against itself, e.g. "beta.2" before "beta.11" because numeric
      // identifiers compare as numbers, and "1.9.0" before "1.10.0".
      EXPECT_EQ(platform::semver::precedence(vs[i], vs[j]), i <=> j);
      EXPECT_EQ(vs[i] <=> vs[j], i <=> j);
    }
  }
}

TEST(Semver, BuildMetadataIgnoredByPrecedenceButNotByEquality) {
  auto plain = *Version::parse("1.3.1");
  auto seven = *Version::parse("1.3.1+7");
  auto eight = *Version::parse("1.3.1+8");
  auto zero_seven = *Version::parse("1.3.1+07");
  EXPECT_EQ(platform::semver::precedence(plain, seven), std::strong_ordering::equal);
  EXPECT_EQ(platform::semver::precedence(seven, eight), std::strong_ordering::equal);
  EXPECT_NE(plain, seven);
  EXPECT_LT(plain, seven);  // no metadata sorts first
  EXPECT_LT(seven, eight);
  // "+7" and "+07" are different metadata, so they differ by <=> as well as by ==.
  EXPECT_NE(seven, zero_seven);
  EXPECT_NE(seven <=> zero_seven, std::strong_ordering::equal);
  // The version numbers decide before any metadata: 1.3.1+7 sorts below even a pre-release of
  // 1.3.2.
  EXPECT_LT(seven, *Version::parse("1.3.2-alpha"));
}
