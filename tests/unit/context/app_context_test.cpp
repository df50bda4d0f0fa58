// The application context: the record, the window definition, the version, the icon, and the
// failures that end context creation.
#include <gtest/gtest.h>

#include <atomic>

#include "context/app_context.h"
#include "selvan/build_config.h"

namespace {

context::SemanticVersion version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch) {
  context::SemanticVersion v;
  v.major = major;
  v.minor = minor;
  v.patch = patch;
  return v;
}

TEST(AppContext, HoldsTheConfiguredRecordAndWindow) {
  // The one-argument form builds from the embedded sources; later tests pass edited sources to the
  // two-argument form.
  auto built = context::inner(context::ui_assets());
  ASSERT_TRUE(built.ok()) << built.error();
  const auto& ctx = built.value();
  EXPECT_EQ(ctx.config.product_name, "Сельван");
  EXPECT_EQ(ctx.config.version, "1.3.1");
  EXPECT_EQ(ctx.package.version, version(1, 3, 1));
  EXPECT_EQ(ctx.package.package_name, "selvan-preview");
  EXPECT_EQ(ctx.config.identifier, build_config::identifier);
  // Compared against build_config rather than a constant, so the test holds for production and
  // preview builds alike.
  EXPECT_EQ(ctx.is_production(), build_config::identifier == "ru.selvan.desktop");
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& w = ctx.main_window();
  EXPECT_EQ(w.label, "shell");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Сельван Preview");
  EXPECT_EQ(w.inner_size, (platform::shell::LogicalSize{1040, 720}));
  ASSERT_TRUE(w.min_inner_size);
  EXPECT_EQ(*w.min_inner_size, (platform::shell::LogicalSize{340, 420}));
  EXPECT_FALSE(w.max_inner_size);
  EXPECT_TRUE(w.center);
  EXPECT_EQ(ctx.config.security_policy, "default-src 'self'; connect-src 'none'; img-src 'self' data:");
  EXPECT_TRUE(ctx.global_api);
  // RGBA at 256 by 256 pixels: 256 × 256 × 4 = 262144 bytes.
  EXPECT_EQ(ctx.icon_rgba.size(), 256u * 256u * 4u);
}

TEST(AppContext, IconIsAnOpaqueMarkOnATransparentCorner) {
  auto built = context::inner(context::ui_assets());
  ASSERT_TRUE(built.ok());
  const auto& icon = built->icon_rgba;
  // Pixels are row-major with four bytes each and alpha last; (128, 20) reads index (20 × 256 +
  // 128) × 4 + 3 = 20995.
  auto alpha = [&](int x, int y) { return icon[(static_cast<std::size_t>(y) * 256 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);      // rounded corner
  EXPECT_EQ(alpha(128, 20), 255);  // inside the mark
}

// Only three dot-separated decimal parts pass. A leading zero other than a lone 0, a sign, a
// letter, an empty part, a trailing space, the empty string or a wrong count of parts all give
// nullopt.
TEST(AppContext, ParsesOnlySemanticVersions) {
  struct Case {
    const char* text;
    std::optional<context::SemanticVersion> expected;
  };
  const Case cases[] = {
      {"1.3.1", version(1, 3, 1)},
      {"0.0.0", version(0, 0, 0)},
      {"10.20.300", version(10, 20, 300)},
      {"1.3", std::nullopt},
      {"1.3.1.4", std::nullopt},
      {"01.3.1", std::nullopt},
      {"1..1", std::nullopt},
      {"1.3.x", std::nullopt},
      {"-1.3.1", std::nullopt},
      {"1.3.1 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(context::parse_version(c.text), c.expected);
  }
}

TEST(AppContext, FailsWithOneLineOnABadVersionOrPattern) {
  auto sources = context::embedded_sources();
  const std::string bad_version =
      R"({"productName":"Сельван","version":"1.3","frontendDist":"./ui","security":{"csp":"x"},"capabilities":[],
          "windows":[{"label":"shell","url":"index.html","title":"t"}]})";
  // A two-part version fails parse_version, so the whole build fails.
  sources.product = bad_version;
  auto built = context::inner(context::ui_assets(), sources);
  ASSERT_FALSE(built.ok());
  // Whatever the cause, the error must fit on one line.
  EXPECT_EQ(built.error().find('\n'), std::string::npos);

  sources = context::embedded_sources();
  // A port in the cabinet host makes a host pattern fail to compile, and the error says so.
  sources.hosts.cabinet_host = "cabinet.test:8443";
  built = context::inner(context::ui_assets(), sources);
  ASSERT_FALSE(built.ok());
  EXPECT_NE(built.error().find("does not compile"), std::string::npos);
}

TEST(AppContext, BuildsOnAThreadWithAnEightMebibyteStack) {
  std::atomic<bool> ran{false};
  std::size_t stack = 0;
  auto done = context::run_on_large_stack([&] {
    pthread_attr_t attr;
    // pthread_getattr_np is a GNU extension, so this test builds only where it exists.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    ran = true;
  });
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(ran);
  // At least 8 × 1024 × 1024 = 8388608 bytes.
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

}  // namespace

namespace {

// Production needs the identifier byte for byte. A shorter or longer name, other case, a
// surrounding space, a trailing newline and the empty string all still build, but as
// non-production.
TEST(AppContext, OnlyTheExactProductionIdentifierMakesAProductionBuild) {
  struct Case {
    const char* identifier;
    bool production;
  };
  const Case cases[] = {
      {"ru.selvan.desktop", true},
      {"ru.selvan.desktop.preview", false},
      {"ru.selvan.deskto", false},
      {"RU.selvan.desktop", false},
      {"ru.selvan.desktop ", false},
      {" ru.selvan.desktop", false},
      {"ru.selvan.desktop\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.identifier + "\"");
    auto sources = context::embedded_sources();
    // Only the identifier differs from the embedded sources, so every build must succeed.
    sources.identifier = c.identifier;
    auto built = context::inner(context::ui_assets(), sources);
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ(built->is_production(), c.production);
    // Nothing else of the context depends on the kind of build.
    EXPECT_EQ(built->config.product_name, "Сельван");
    EXPECT_EQ(built->main_window().title, "Сельван Preview");
  }
}

}  // namespace
