// Pane rectangle, pane creation, navigation rules and the cabinet start address.
#include "fixture.h"

namespace desktop_test {
namespace {

using platform::shell::LogicalRect;

// The toolbar and the strip are CSS pixels of the shell page: the desktop's text scaling (and a
// zoom of the page's own) draws them larger on screen, the window scale does not.
TEST_F(DesktopFixture, PaneBoundsFollowTheUpdateStripAndThePageZoomAndNeverShrinkBelowOnePoint) {
  // Each case sets the window's physical inner size, its scale, the shell page's text scale and
  // optional page zoom, and whether an update offer is shown. It then expects the logical
  // rectangle the panes get. The toolbar is 42 CSS pixels and toolbar plus strip 80, both
  // multiplied by text scale and page zoom: text 1.5 gives 63, or 120 with the strip.
  struct Case {
    const char* name;
    platform::shell::PhysicalSize inner;
    double scale;
    double text_scale;
    std::optional<double> shell_zoom;
    bool offer;
    LogicalRect bounds;
  };
  // "page zoom 2 on text 1.5" gives a top of 42 × 1.5 × 2 = 126. The scale-two cases divide
  // 2080x1440 by 2 to 1040x720, so their rectangles match scale one. The "lower than" cases expect
  // width and height clamped to 1, as with 30 − 42 below zero.
  const Case cases[] = {
      {"toolbar", {1040, 720}, 1.0, 1.0, std::nullopt, false, {0, 42, 1040, 678}},
      {"toolbar and strip", {1040, 720}, 1.0, 1.0, std::nullopt, true, {0, 80, 1040, 640}},
      {"scale two", {2080, 1440}, 2.0, 1.0, std::nullopt, false, {0, 42, 1040, 678}},
      {"text 1.5", {1040, 720}, 1.0, 1.5, std::nullopt, false, {0, 63, 1040, 657}},
      {"text 1.5, strip", {1040, 720}, 1.0, 1.5, std::nullopt, true, {0, 120, 1040, 600}},
      {"text 1.25, strip", {1040, 720}, 1.0, 1.25, std::nullopt, true, {0, 100, 1040, 620}},
      {"text 1.5 at scale two", {2080, 1440}, 2.0, 1.5, std::nullopt, false, {0, 63, 1040, 657}},
      {"text 2 at scale two, strip", {2080, 1440}, 2.0, 2.0, std::nullopt, true, {0, 160, 1040, 560}},
      {"text 0.5 at scale two", {2080, 1440}, 2.0, 0.5, std::nullopt, false, {0, 21, 1040, 699}},
      {"page zoom 2 on text 1.5", {1040, 720}, 1.0, 1.5, 2.0, false, {0, 126, 1040, 594}},
      {"lower than the toolbar", {0, 30}, 1.0, 1.0, std::nullopt, false, {0, 42, 1, 1}},
      {"lower than the larger toolbar", {300, 60}, 1.0, 1.5, std::nullopt, false, {0, 63, 300, 1}},
      {"exactly the strip", {300, 80}, 1.0, 1.0, std::nullopt, true, {0, 80, 300, 1}},
  };
  auto shell = window->fake_webview("shell");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one window and shell view, so every input is written again on each pass.
    window->inner = c.inner;
    window->scale = c.scale;
    shell->text_scale = c.text_scale;
    if (c.shell_zoom) {
      ASSERT_TRUE(shell->set_zoom(*c.shell_zoom).ok());
    }
    {
      // The block ends the offer guard before pane_bounds is handed the offer.
      auto guard = offer->lock();
      if (c.offer) {
        **guard = updates::Offer{"1.2.3 (4)", *platform::url::Url::parse("https://example.ru/x.dmg")};
      } else {
        (*guard)->reset();
      }
    }
    auto bounds = pane_bounds(*window, offer.get());
    ASSERT_TRUE(bounds.ok());
    EXPECT_EQ(bounds.value(), c.bounds);
    // Resetting to 1.0 keeps a zoomed case from carrying its zoom into the next case.
    if (c.shell_zoom) {
      ASSERT_TRUE(shell->set_zoom(1.0).ok());
    }
  }
  // A single failed scale or zoom query makes the whole bounds computation fail instead of falling
  // back to a default.
  for (const char* query : {"scale_factor", "page_zoom"}) {
    SCOPED_TRACE(query);
    app.fail_once(query);
    EXPECT_FALSE(pane_bounds(*window, offer.get()).ok());
  }
}

// The computer pane's set_bounds fails once, yet the server pane is still moved. Its logged and
// stored bounds show that resize_panes goes on past a failure without reporting it.
TEST_F(DesktopFixture, ResizeMovesBothPanesAndDropsFailures) {
  make(Access{Access::SignIn{}});
  add_pane("computer");
  add_pane("server");
  app.fail_once("set_bounds", "computer");
  // Clearing the log after the panes are added leaves only the operations of resize_panes to
  // compare.
  app.clear_log();
  resize_panes(*window, offer.get());
  EXPECT_EQ(ops("computer"), std::vector<std::string>{"set_bounds 0,42 1040x678"});
  EXPECT_EQ(ops("server"), std::vector<std::string>{"set_bounds 0,42 1040x678"});
  EXPECT_EQ(pane("server")->bounds(), (LogicalRect{0, 42, 1040, 678}));
}

// The computer zoom from the legacy preferences, 1.25, is applied when the pane is created.
TEST_F(DesktopFixture, ShowViewCreatesOnceAndOnlyShowsWhenActivated) {
  legacy::Preferences zooms;
  zooms.computer_zoom = 1.25;
  make(Access{Access::SignIn{}}, lab_config(), std::nullopt, zooms);
  auto address = *platform::url::Url::parse("http://127.0.0.1:4321/?token=tok");
  ASSERT_TRUE(show_view(*desktop, *window, offer.get(), Tab::Computer, address, false, std::nullopt).ok());
  auto view = pane("computer");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->spec().url, "http://127.0.0.1:4321/?token=tok");
  EXPECT_EQ(view->spec().bounds, (LogicalRect{0, 42, 1040, 678}));
  ASSERT_EQ(view->spec().init_scripts.size(), 1u);
  // The single init script carries the core's origin, scheme, host and port without path or query,
  // as a quoted string.
  EXPECT_NE(view->spec().init_scripts[0].find("\"http://127.0.0.1:4321\""), std::string::npos);
  EXPECT_EQ(view->zoom(), 1.25);
  // A new-window request to the pane's own origin is still refused.
  EXPECT_FALSE(view->request_new_window("http://127.0.0.1:4321/other"));

  app.clear_log();
  auto elsewhere = *platform::url::Url::parse("http://127.0.0.1:9999/");
  // With the pane already present and no activation, a different address causes no navigation and
  // no other operation on the pane.
  ASSERT_TRUE(show_view(*desktop, *window, offer.get(), Tab::Computer, elsewhere, false, std::nullopt).ok());
  EXPECT_TRUE(ops("computer").empty());
  // Activation only shows the existing pane; it is neither recreated nor sent to the new address.
  ASSERT_TRUE(show_view(*desktop, *window, offer.get(), Tab::Computer, elsewhere, true, std::nullopt).ok());
  EXPECT_EQ(ops("computer"), std::vector<std::string>{"show"});
  EXPECT_EQ(pane("computer"), view);
}

// Each pass fails a different step of creating the server pane with a cookie. Each time the same
// error comes back and no pane stays under the label.
TEST_F(DesktopFixture, AFailedCookieOrNavigationLeavesNoPane) {
  make(Access{Access::SignIn{}});
  for (const char* failing : {"set_cookie", "navigate", "add_child_webview"}) {
    SCOPED_TRACE(failing);
    app.fail_once(failing);
    auto shown = show_view(*desktop, *window, offer.get(), Tab::Server, cabinet, false, cabinet_cookie());
    EXPECT_EQ(shown.error(), "Не удалось открыть встроенную страницу.");
    EXPECT_EQ(pane("server"), nullptr);
  }
  // The label is free again: the next attempt creates the pane.
  ASSERT_TRUE(show_view(*desktop, *window, offer.get(), Tab::Server, cabinet, false, cabinet_cookie()).ok());
  EXPECT_EQ(pane("server")->current_url(), "http://127.0.0.1:3000/app");
  // No server zoom was given in the preferences, so the pane's zoom is never set.
  EXPECT_EQ(pane("server")->zoom(), std::nullopt);
}

// The zoom comes from the preferences, so a failed set_zoom only loses the zoom; show_view still
// succeeds and the pane exists.
TEST_F(DesktopFixture, AFailedZoomIsIgnored) {
  legacy::Preferences zooms;
  zooms.server_zoom = 0.8;
  make(Access{Access::SignIn{}}, lab_config(), std::nullopt, zooms);
  app.fail_once("set_zoom");
  EXPECT_TRUE(show_view(*desktop, *window, offer.get(), Tab::Server, cabinet, false, std::nullopt).ok());
  EXPECT_NE(pane("server"), nullptr);
}

// Both panes are created first, so each case can ask its pane's navigation filter and main-frame
// gate directly.
TEST_F(DesktopFixture, NavigationRulesOfBothPanes) {
  make(Access{Access::SignIn{}});
  ASSERT_TRUE(show_view(*desktop, *window, offer.get(), Tab::Computer,
                        *platform::url::Url::parse("http://127.0.0.1:4321/?token=tok"), false, std::nullopt)
                  .ok());
  ASSERT_TRUE(show_view(*desktop, *window, offer.get(), Tab::Server,
                        *platform::url::Url::parse("https://cab.example:8443/app"), false, cabinet_cookie())
                  .ok());
  struct Case {
    const char* pane;
    const char* url;
    bool allowed;
    bool opens_settings;
  };
  const Case cases[] = {
      {"computer", "http://127.0.0.1:4321/?token=tok", true, false},
      {"computer", "http://127.0.0.1:4321/chat/1", true, false},
      {"computer", "http://127.0.0.1:4321/__selvan_desktop_appearance", false, true},
      {"computer", "http://127.0.0.1:4321/__selvan_desktop_appearance?", true, false},
      {"computer", "http://127.0.0.1:4321/__selvan_desktop_appearance#", true, false},
      {"computer", "http://127.0.0.1:4321/__selvan_desktop_appearance?x=1", true, false},
      {"computer", "http://127.0.0.1:4322/__selvan_desktop_appearance", false, false},
      {"computer", "http://user@127.0.0.1:4321/", false, false},
      {"computer", "http://:pw@127.0.0.1:4321/", false, false},
      {"computer", "http://localhost:4321/", false, false},
      {"computer", "about:blank", false, false},
      {"computer", "not a url", false, false},
      {"server", "about:blank", true, false},
      {"server", "https://cab.example:8443/settings?desktop_appearance=1#akkaunt", true, false},
      {"server", "https://cab.example:8443/__selvan_desktop_appearance", true, false},
      {"server", "https://cab.example/app", false, false},
      {"server", "http://cab.example:8443/app", false, false},
      {"server", "blob:https://cab.example:8443/0b5a", true, false},
      {"server", "data:text/html,hi", false, false},
  };
  auto shell = window->fake_webview("shell");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pane) + " " + c.url);
    // Counting the shell's scripts before the request lets the case see whether this request alone
    // ran the settings script.
    const auto before = shell->scripts().size();
    EXPECT_EQ(pane(c.pane)->request_navigation(c.url), c.allowed);
    EXPECT_EQ(shell->scripts().size() - before, c.opens_settings ? 1u : 0u);
    if (c.opens_settings) {
      EXPECT_EQ(shell->scripts().back(), "window.svOpenAppearanceSettings()");
    }
    // The gate lets the main frame request what the filter allows, and stops the reserved path
    // before it is requested.
    const auto& gate = pane(c.pane)->spec().main_frame_gate;
    ASSERT_TRUE(gate);
    if (c.allowed) {
      EXPECT_TRUE(gate->passes(c.url));
    }
    if (c.opens_settings) {
      EXPECT_FALSE(gate->passes(c.url));
    }
  }
  EXPECT_FALSE(pane("computer")->spec().main_frame_gate->passes("http://localhost:4321/"));
  EXPECT_FALSE(pane("computer")->spec().main_frame_gate->passes("http://127.0.0.1:43210/"));
  // A port followed by more host text is refused, not read as cab.example:8443.
  EXPECT_FALSE(pane("server")->spec().main_frame_gate->passes("https://cab.example:8443.evil/app"));
  // None of the passes calls above adds an entry to stopped.
  EXPECT_TRUE(pane("server")->spec().main_frame_gate->stopped.empty());
}

// The address holds a double quote, ampersand, angle brackets and single quotes. Each must come
// out as its HTML entity inside the href, and the page must hold no script element.
TEST(FailurePage, SaysTheViewErrorAndLinksToTheAddressEscaped) {
  const std::string page = desktop::failure_page("http://127.0.0.1:1/a?b=\"c\"&d=<e>'f'");
  EXPECT_NE(page.find(std::string(desktop::kViewError)), std::string::npos);
  EXPECT_NE(page.find("<a href=\"http://127.0.0.1:1/a?b=&quot;c&quot;&amp;d=&lt;e&gt;&#39;f&#39;\">"),
            std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST(CabinetUrl, OnlyTheCabinetHostOrALocalTestServer) {
  const std::string host(build_config::cabinet_host);
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3000/app?x=1#y", true},
      {"http://127.0.0.1:80/app", false},
      {"http://127.0.0.1:0/app", false},
      {"http://127.0.0.1/app", false},
      {"http://localhost:3000/app", false},
      {"https://127.0.0.1:3000/app", false},
      {"https://" + host + "/app", true},
      {"https://" + host + ":443/app", true},
      {"HTTPS://" + host + "/app", true},
      {"https://" + host + ":8443/app", false},
      {"http://" + host + "/app", false},
      {"https://user@" + host + "/app", false},
      {"http://user:pw@127.0.0.1:3000/", false},
      {"https://" + host + ".evil.example/app", false},
      {"/app", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = cabinet_url(c.text);
    EXPECT_EQ(url.ok(), c.accepted);
    if (!url) {
      EXPECT_EQ(url.error(), "Для кабинета допустим только штатный адрес или локальный тестовый сервер.");
    }
  }
  // An accepted address keeps its query and fragment unchanged in href.
  EXPECT_EQ(cabinet_url("http://127.0.0.1:3000/app?x=1#y")->href(), "http://127.0.0.1:3000/app?x=1#y");
}

}  // namespace
}  // namespace desktop_test
