/*
 * Tests the update check: how strictly a release manifest is read, the manifest addresses for both
 * platforms, whether an offer is made, and reading the build number from a bundle's Info.plist.
 * Release::read accepts a JSON object or a two-element array. decide combines the platform flag,
 * the running Version, the Release and the bundle's build into an optional offer that carries a
 * label and a download address. The Bundle fixture writes each Info.plist in both XML and binary
 * form, so one table checks both encodings.
 */
#include "updates/check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "selvan/build_config.h"
#include "support/files/unreadable.h"

namespace fs = std::filesystem;
using platform::semver::Version;
using updates::Release;

// Accepted: an object with a string "version" and an optional "build" (absent or null both mean
// none), or an array [version, build]. build must be a plain JSON integer from 0 to 4294967295.
// Refused: duplicate keys, anything after the value, trailing commas, exponents, quoted numbers, a
// leading byte-order mark, and versions that are not full three-part versions without a prefix or
// leading zeros.
TEST(Release, ReadsTheManifestStrictly) {
  struct Case {
    std::string body;
    bool readable;
    // The defaults let refused cases list only the body and false.
    std::string version = "";
    std::optional<std::uint32_t> build = std::nullopt;
  };
  const Case cases[] = {
      {R"({"version":"1.3.2","build":57})", true, "1.3.2", 57},
      {" {\"build\":57,\"version\":\"1.3.2\"}\n", true, "1.3.2", 57},
      {R"({"version":"1.3.2"})", true, "1.3.2"},
      {R"({"version":"1.3.2","build":null})", true, "1.3.2"},
      {R"({"version":"1.3.2","build":0})", true, "1.3.2", 0},
      {R"({"version":"1.3.2","build":4294967295})", true, "1.3.2", 4294967295u},
      {R"({"version":"1.3.2","build":57,"notes":"x","sha":[1]})", true, "1.3.2", 57},  // extra keys
      {R"(["1.3.2",57])", true, "1.3.2", 57},
      {R"(["1.3.2",null])", true, "1.3.2"},
      {R"({"version":"1.4.0-beta.1+7","build":1})", true, "1.4.0-beta.1+7", 1},
      {R"(["1.3.2"])", false},
      {R"(["1.3.2",57,1])", false},
      {R"({"build":57})", false},
      {R"({"version":null,"build":57})", false},
      {R"({"version":132,"build":57})", false},
      {R"({"version":"v1.3.2","build":57})", false},
      {R"({"version":"01.3.2","build":57})", false},
      {R"({"version":" 1.3.2","build":57})", false},
      {R"({"version":"1.3","build":57})", false},
      {R"({"version":"1.3.2","build":"57"})", false},
      {R"({"version":"1.3.2","build":57.0})", false},
      {R"({"version":"1.3.2","build":-1})", false},
      {R"({"version":"1.3.2","build":4294967296})", false},
      {R"({"version":"1.3.2","build":true})", false},
      {R"({"version":"1.3.2","version":"1.3.3"})", false},  // key twice
      {R"({"version":"1.3.2"} x)", false},
      {R"({"version":"1.3.2"}{})", false},
      {R"("1.3.2")", false},
      {"", false},
      {"\xEF\xBB\xBF{\"version\":\"1.3.2\",\"build\":1}", false},  // a byte-order mark is no white space
      {R"({"version":"1.3.2","build":1,})", false},
      {R"({"version":"1.3.2","build":1e0})", false},
      {R"({"Version":"1.3.2","build":1})", false},  // keys are case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Release::read(c.body);
    // ASSERT stops the test at the first disagreement, so r is dereferenced below only when a
    // value was expected and is present.
    ASSERT_EQ(r.has_value(), c.readable);
    if (!r) continue;
    EXPECT_EQ(r->version.to_string(), c.version);
    EXPECT_EQ(r->build, c.build);
  }
}

TEST(UpdateCheck, AddressesOfBothChannels) {
  const std::string origin = "https://" + std::string(build_config::web_host);
  EXPECT_EQ(updates::service_origin(), origin);
  EXPECT_EQ(updates::manifest_url(false), origin + "/desktop/mac/tarn-latest-arm64.json");
  EXPECT_EQ(updates::manifest_url(true), origin + "/desktop/win/tarn-latest-x64.json");
}

// On macOS an offer needs a manifest build above zero. A newer version is offered whatever the
// bundle's build, but the same version is offered only when the bundle build is known and lower.
// Manifests with a pre-release or build metadata are never offered, yet a running pre-release sees
// its release as newer. On Windows the manifest must carry no build (null counts as none), and the
// label is then just the version.
TEST(UpdateCheck, DecidesTheOfferFromManifestVersionAndBundleBuild) {
  const std::string downloads = "https://" + std::string(build_config::web_host);
  struct Case {
    std::string name;
    bool windows;
    std::string current;
    std::string manifest;
    std::optional<std::uint32_t> bundle;
    std::optional<std::string> label;
    std::string download = "";
  };
  const Case cases[] = {
      {"same version, same build", false, "1.3.1", R"({"version":"1.3.1","build":57})", 57, std::nullopt},
      {"same version, newer build", false, "1.3.1", R"({"version":"1.3.1","build":58})", 57, "1.3.1 (58)",
       "/desktop/mac/Selvan-1.3.1-build58-arm64.dmg"},
      {"same version, older build", false, "1.3.1", R"({"version":"1.3.1","build":56})", 57, std::nullopt},
      {"same version, bundle unknown", false, "1.3.1", R"({"version":"1.3.1","build":58})", std::nullopt,
       std::nullopt},
      {"newer version, lower build", false, "1.3.1", R"({"version":"1.3.2","build":3})", 57, "1.3.2 (3)",
       "/desktop/mac/Selvan-1.3.2-build3-arm64.dmg"},
      {"newer version, bundle unknown", false, "1.3.1", R"({"version":"1.3.2","build":3})", std::nullopt,
       "1.3.2 (3)", "/desktop/mac/Selvan-1.3.2-build3-arm64.dmg"},
      {"newer major", false, "1.3.1", R"(["2.0.0",1])", 57, "2.0.0 (1)", "/desktop/mac/Selvan-2.0.0-build1-arm64.dmg"},
      {"older version", false, "1.3.1", R"({"version":"1.3.0","build":99})", 57, std::nullopt},
      {"pre-release", false, "1.3.1", R"({"version":"1.4.0-beta.1","build":99})", 57, std::nullopt},
      {"build metadata", false, "1.3.1", R"({"version":"1.4.0+7","build":99})", 57, std::nullopt},
      {"no build", false, "1.3.1", R"({"version":"1.4.0"})", 57, std::nullopt},
      {"build null", false, "1.3.1", R"({"version":"1.4.0","build":null})", 57, std::nullopt},
      {"build zero", false, "1.3.1", R"({"version":"1.4.0","build":0})", 57, std::nullopt},
      {"running a pre-release", false, "1.4.0-rc.1", R"({"version":"1.4.0","build":5})", 57, "1.4.0 (5)",
       "/desktop/mac/Selvan-1.4.0-build5-arm64.dmg"},
      {"windows newer", true, "1.3.1", R"({"version":"1.3.2"})", std::nullopt, "1.3.2",
       "/desktop/win/Selvan-1.3.2-win-x64.exe"},
      {"windows build null counts as none", true, "1.3.1", R"({"version":"1.3.2","build":null})", 57, "1.3.2",
       "/desktop/win/Selvan-1.3.2-win-x64.exe"},
      {"windows equal", true, "1.3.1", R"({"version":"1.3.1"})", std::nullopt, std::nullopt},
      {"windows older", true, "1.3.1", R"({"version":"1.3.0"})", std::nullopt, std::nullopt},
      {"windows with build", true, "1.3.1", R"({"version":"1.3.2","build":5})", std::nullopt, std::nullopt},
      {"windows pre-release", true, "1.3.1", R"({"version":"1.3.2-rc.1"})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = Release::read(c.manifest);
    ASSERT_TRUE(release.has_value());
    // Version::parse is dereferenced unchecked because every current string in the table parses.
    auto offer = updates::decide(c.windows, *Version::parse(c.current), *release, c.bundle);
    ASSERT_EQ(offer.has_value(), c.label.has_value());
    if (!offer) continue;
    EXPECT_EQ(offer->label, *c.label);
    // The whole href is compared: the origin plus a platform path. For example, version 1.3.2 with
    // build 3 on macOS gives a path ending in -1.3.2-build3-arm64.dmg.
    EXPECT_EQ(offer->download_url.href(), downloads + c.download);
  }
}

namespace {

// A folder laid out as an application bundle: Contents/Info.plist and Contents/MacOS/selvan.
class Bundle : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept under the build directory and named by test name and pid, so tests and concurrent runs
    // never share a bundle.
    root_ = fs::path(SELVAN_BINARY_DIR) / "test-tmp" / "updates-bundle" /
            (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
             std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "Selvan.app/Contents/MacOS");
    // bundle_build is given the executable's path, so it needs a file at Contents/MacOS; the cases
    // then expect Info.plist to be found two levels up, in Contents.
    std::ofstream(executable()) << "#!/bin/sh\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path executable() const { return root_ / "Selvan.app/Contents/MacOS/selvan"; }
  fs::path info() const { return root_ / "Selvan.app/Contents/Info.plist"; }

  // With binary set, the XML goes to a side file and an external command converts it into a binary
  // Info.plist. That command must be installed, and a non-zero exit fails the test.
  void write_info(const std::string& body, bool binary) {
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
    const fs::path target = binary ? root_ / "source.xml" : info();
    std::ofstream(target, std::ios::binary) << xml;
    if (binary) {
      // The paths are single-quoted so that spaces in the build directory survive the shell.
      const std::string command = "plistutil -f bin -i '" + target.string() + "' -o '" + info().string() + "'";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
  }

  fs::path root_;
};

// Only the value element of CFBundleVersion varies between cases; the short version is fixed at
// 1.3.1.
std::string version_dict(const std::string& value) {
  return "<dict><key>CFBundleShortVersionString</key><string>1.3.1</string><key>CFBundleVersion</key>" + value +
         "</dict>";
}

}  // namespace

// A build is read only from a <string> of decimal digits, with an optional leading plus and
// leading zeros allowed, that fits in 32 bits. Empty, sign-only, negative, spaced, dotted or
// integer-typed values, a missing key and a non-dictionary root all give nullopt.
TEST_F(Bundle, BuildNumberFromInfoPlistTwoLevelsUp) {
  struct Case {
    std::string body;
    std::optional<std::uint32_t> build;
  };
  const Case cases[] = {
      {version_dict("<string>57</string>"), 57},
      {version_dict("<string>+57</string>"), 57},
      {version_dict("<string>057</string>"), 57},
      {version_dict("<string>4294967295</string>"), 4294967295u},
      {version_dict("<string>4294967296</string>"), std::nullopt},
      {version_dict("<string>1.3.1</string>"), std::nullopt},
      {version_dict("<string></string>"), std::nullopt},
      {version_dict("<string>+</string>"), std::nullopt},
      {version_dict("<string>-5</string>"), std::nullopt},
      {version_dict("<string> 57</string>"), std::nullopt},
      {version_dict("<integer>57</integer>"), std::nullopt},
      {"<dict><key>CFBundleShortVersionString</key><string>1.3.1</string></dict>", std::nullopt},
      {"<array><string>57</string></array>", std::nullopt},
  };
  for (const auto& c : cases) {
    for (bool binary : {false, true}) {
      SCOPED_TRACE(c.body + (binary ? " (binary)" : " (XML)"));
      // Each pass overwrites the same Info.plist, so every check sees only its own case's file.
      write_info(c.body, binary);
      EXPECT_EQ(updates::bundle_build(executable()), c.build);
    }
  }
}

// The check runs on the blocking pool: whatever stands in Info.plist's place, the build is unknown
// and the check goes on.
TEST_F(Bundle, InfoPlistThatCannotBeReadLeavesTheBuildUnknownWithoutBlockingOrThrowing) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + version_dict("<string>57</string>") + "</plist>\n";
  for (const auto kind : test_files::kAllUnreadable) {
    SCOPED_TRACE(test_files::name(kind));
    test_files::lay(info(), kind, updates::kMaxInfoPlistBytes, xml);
    // Starting from 1 instead of nullopt shows that the call really ran and overwrote the value.
    std::optional<std::uint32_t> build = 1;
    // run_bounded reports whether the call returned; the result must be Returned, rather than the
    // call blocking or throwing on the unreadable file.
    const auto outcome = test_files::run_bounded([&] { build = updates::bundle_build(executable()); }, {info()});
    EXPECT_EQ(outcome, test_files::Outcome::Returned);
    EXPECT_EQ(build, std::nullopt);
  }
  // The same list padded to exactly the cap is still read.
  test_files::lay(info(), test_files::Unreadable::OverCap, updates::kMaxInfoPlistBytes - 1, xml);
  EXPECT_EQ(updates::bundle_build(executable()), 57u);
}

TEST_F(Bundle, UnknownWithoutAReadableInfoPlist) {
  EXPECT_EQ(updates::bundle_build(executable()), std::nullopt);  // no file
  std::ofstream(info()) << "not a property list";
  EXPECT_EQ(updates::bundle_build(executable()), std::nullopt);
  // Without an executable path there is no bundle to look in.
  EXPECT_EQ(updates::bundle_build(std::nullopt), std::nullopt);
  EXPECT_EQ(updates::bundle_build(fs::path("/selvan")), std::nullopt);  // one level only
  // A relative name has no parent folders at all, so there is nothing two levels up.
  EXPECT_EQ(updates::bundle_build(fs::path("selvan")), std::nullopt);
}
