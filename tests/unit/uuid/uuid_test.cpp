#include "platform/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>

using platform::uuid::Uuid;

TEST(Uuid, ParsesTheStandardFormsInEitherCase) {
  const std::string canonical = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  const char* forms[] = {
      "6f9619ff-8b86-d011-b42d-00c04fc964ff",
      "6F9619FF-8B86-D011-B42D-00C04FC964FF",
      "6f9619ff8b86d011b42d00c04fc964ff",
      "{6f9619ff-8b86-d011-b42d-00c04fc964ff}",
      "{6F9619FF8B86D011B42D00C04FC964FF}",
      "urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff",
      "URN:UUID:6F9619FF-8b86-d011-b42d-00c04fc964ff",
  };
  for (const char* f : forms) {
    SCOPED_TRACE(f);
    auto u = Uuid::parse(f);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->to_string(), canonical);
  }
}

TEST(Uuid, RefusesEverythingElse) {
  const char* bad[] = {
      "",
      "6f9619ff-8b86-d011-b42d-00c04fc964f",      // 31 digits
      "6f9619ff-8b86-d011-b42d-00c04fc964fff",    // 33 digits
      "6f9619ff8b86-d011-b42d-00c04fc964ff",      // hyphens missing
      "6f9619ff-8b86d011-b42d-00c04fc964ff-",     // hyphens moved
      "6f9619ff-8b86-d011-b42d-00c04fc964fg",     // not hex
      " 6f9619ff-8b86-d011-b42d-00c04fc964ff",    // white space
      "6f9619ff-8b86-d011-b42d-00c04fc964ff\n",
      "{6f9619ff-8b86-d011-b42d-00c04fc964ff",    // unbalanced brace
      "6f9619ff-8b86-d011-b42d-00c04fc964ff}",
      "{}",
      "{",
      "urn:uuid:6f9619ff8b86d011b42d00c04fc964ff", // urn takes the hyphenated form
      "urn:uuid:{6f9619ff-8b86-d011-b42d-00c04fc964ff}",
      "+f9619ff-8b86-d011-b42d-00c04fc964ff",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(Uuid::parse(b).has_value());
  }
}

TEST(Uuid, ComparesAsOneHundredTwentyEightBitValues) {
  auto a = *Uuid::parse("00000000-0000-0000-0000-0000000000ff");
  auto b = *Uuid::parse("00000000-0000-0000-0000-000000000100");
  auto c = *Uuid::parse("01000000-0000-0000-0000-000000000000");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(*Uuid::parse("ABCDEF00-0000-0000-0000-000000000000"),
            *Uuid::parse("{abcdef00000000000000000000000000}"));
  EXPECT_NE(a, b);
}

TEST(Uuid, V4HasVersionAndVariantAndIsFresh) {
  std::set<Uuid> seen;
  for (int i = 0; i < 100; ++i) {
    Uuid u = Uuid::v4();
    EXPECT_EQ(u.version(), 4);
    EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80);
    std::string s = u.to_string();
    EXPECT_EQ(s[14], '4');
    EXPECT_EQ(Uuid::parse(s), u);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}
