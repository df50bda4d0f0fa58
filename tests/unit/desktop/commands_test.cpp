// The page commands through the dispatcher, as the window shell hands them over.
#include "desktop/commands.h"

#include <algorithm>

#include "platform/json/json.h"

#include "fixture.h"

namespace desktop_test {
namespace {

// Gives each test a pool runtime built with (2, 2) and a command handler built from the fixture's
// registry and that runtime.
struct CommandFixture : DesktopFixture {
  std::shared_ptr<platform::pool::Runtime> runtime = std::make_shared<platform::pool::Runtime>(2, 2);

  // Instances made by hand inside a test must call SetUp themselves, because the framework only
  // calls it for the fixture it creates.
  void SetUp() override { handler = command_handler(registry, runtime, CommandSettings{}); }

  struct Answer {
    bool ok;
    std::string payload;
  };
  // Sends the command through the fake application under the given caller label, blocks until it
  // is answered, and returns the result flag with the payload. The default label "shell" is the
  // caller that commands accept; other labels get the shell-only refusal.
  Answer call(const std::string& command, const std::string& args = "{}", const std::string& label = "shell") {
    auto result = app.invoke(command, args, label);
    result.wait();
    return Answer{result.ok(), result.payload()};
  }

  // Reads the selected tab under the desktop state's lock. Computer is only the starting value and
  // is overwritten from the state.
  Tab selected() {
    Tab tab = Tab::Computer;
    with_inner([&](Inner& inner) { tab = inner.tab; });
    return tab;
  }
};

// The status payload for the sign-in screen with the server tab selected. The select-tab, status,
// retry and open-appearance tests all expect it.
const std::string kSignInServer =
    R"({"tab":"server","phase":"auth-sign-in","title":"Войти в «Сельван»","detail":null,"link_available":false,"browser_choice":false})";

TEST_F(CommandFixture, OnlyTheTenExactNamesAreTaken) {
  make(Access{Access::SignIn{}});
  // A different case, a trailing space, a truncated name and an unknown name each get the shell's
  // not-found text with that name.
  for (const char* name : {"Desktop_status", "desktop_status ", "desktop_statu", "desktop_quit"}) {
    SCOPED_TRACE(name);
    auto answer = call(name);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, platform::shell::not_found_text(name));
  }
  EXPECT_TRUE(call("desktop_status").ok);
}

TEST_F(CommandFixture, EveryTakenNameReachesABodyThatAnswers) {
  // A name taken without a body of its own would end without an answer; each body answers a pane
  // with its own refusal (or its own null) instead.
  make(Access{Access::Ready{signed_in()}});
  add_pane("computer");
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    std::string payload;
  };
  // The refusal given to a caller that is not the shell, shared by most of the table.
  const std::string shell_only = "Команда доступна только в оболочке.";
  const Case cases[] = {
      {"desktop_select_tab", R"({"tab":"server"})", false, shell_only},
      {"desktop_status", "{}", false, shell_only},
      {"desktop_retry_core", "{}", false, shell_only},
      {"desktop_sign_in", R"({"provider":null,"link":null})", false, shell_only},
      {"desktop_request_link_code", R"({"email":"qa@example.ru"})", false, shell_only},
      {"desktop_open_appearance", "{}", false, shell_only},
      {"desktop_sync_appearance", R"({"local":false})", false, "Оформление доступно только из кабинета."},
      {"desktop_check_update", "{}", true, "null"},
      {"desktop_open_update", "{}", false, std::string(updates::kOpenFailed)},
      {"desktop_dismiss_update", "{}", true, "null"},
  };
  // The table has to cover every entry of kCommands, so a command added without a case fails here.
  ASSERT_EQ(std::size(cases), std::size(kCommands));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(command_from_name(c.name).has_value());
    // Every case comes from the "computer" pane, which is not the shell. Update check and dismiss
    // still answer null, opening the update answers its own failure text, and appearance sync
    // gives its own refusal.
    auto answer = call(c.name, c.args, "computer");
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.payload, c.payload);
  }
}

TEST_F(CommandFixture, SelectTabReadsItsArgumentStrictly) {
  make(Access{Access::SignIn{}});
  // A missing tab, a null, a number, a wrong case, an array, a non-object and text that is not
  // JSON are each rejected. Each message names both the argument and the command, and the selected
  // tab stays Computer.
  for (const char* args : {"{}", R"({"tab":null})", R"({"tab":1})", R"({"tab":"Computer"})", R"({"tab":["server"]})",
                           "[]", "not json"}) {
    SCOPED_TRACE(args);
    auto answer = call("desktop_select_tab", args);
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.payload.find("`tab`"), std::string::npos) << answer.payload;
    EXPECT_NE(answer.payload.find("`desktop_select_tab`"), std::string::npos) << answer.payload;
    EXPECT_EQ(selected(), Tab::Computer);
  }
  // Unknown extra keys are ignored, and the lowercase tab name is accepted. The answer is the full
  // status for the newly selected tab.
  auto answer = call("desktop_select_tab", R"({"tab":"server","extra":[1,{}]})");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.payload, kSignInServer);
  EXPECT_EQ(selected(), Tab::Server);
}

TEST_F(CommandFixture, StatusAndRetryIgnoreTheirArguments) {
  make(Access{Access::SignIn{}});
  // The server tab is selected first, so the expected payload is the sign-in server status.
  with_inner([](Inner& inner) { inner.tab = Tab::Server; });
  for (const char* name : {"desktop_status", "desktop_retry_core"}) {
    // Even arguments that do not parse are ignored by these two commands.
    for (const char* args : {R"({"tab":"computer"})", "[1,2]", "garbage"}) {
      SCOPED_TRACE(std::string(name) + " " + args);
      auto answer = call(name, args);
      EXPECT_TRUE(answer.ok);
      EXPECT_EQ(answer.payload, kSignInServer);
    }
  }
  // Arguments are ignored, but the caller check still applies.
  EXPECT_EQ(call("desktop_status", "{}", "server").payload, "Команда доступна только в оболочке.");
}

TEST_F(CommandFixture, SignInStartsAnAttemptOnlyFromTheSignInScreen) {
  struct Case {
    const char* name;
    int access;  // 0 sign-in, 1 pending, 2 failed, 3 unconfigured, 4 signed in, 5 signed in without a key
    std::string phase;
    std::size_t logins;
  };
  const Case cases[] = {
      {"sign-in screen", 0, "auth-pending", 1},
      {"attempt running", 1, "auth-pending", 0},
      {"failed", 2, "auth-failed", 0},
      {"unconfigured build", 3, "auth-unconfigured", 0},
      {"signed in", 4, "starting", 0},
      {"signed in without a gateway key", 5, "failed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A local subclass that makes the fixture instantiable, giving each case fresh state.
    struct Fixture : CommandFixture {
      void TestBody() override {}
    } f;
    f.SetUp();
    // Only the pending case uses the receiver, moving it into Pending so an attempt counts as
    // running.
    auto [sender, receiver] = platform::channel::make_channel<SignInResult>();
    Access access;
    switch (c.access) {
      case 0: access.state = Access::SignIn{}; break;
      case 1: access.state = Access::Pending{std::move(receiver), false}; break;
      case 2: access.state = Access::Failed{"Не удалось связаться с кабинетом."}; break;
      case 3: access.state = Access::Unconfigured{}; break;
      case 4: access.state = Access::Ready{signed_in()}; break;
      default: access.state = Access::Ready{signed_in(auth::AuthError::message("Достигнут лимит подключённых компьютеров."))}; break;
    }
    // The unconfigured case is given no configuration; every other case gets the lab
    // configuration.
    f.make(std::move(access), c.access == 3 ? nullptr : lab_config());
    // Every case sends the same full request with a provider and link credentials.
    auto answer = f.call("desktop_sign_in", R"({"provider":"vk","link":{"email":"qa@example.ru","code":"012345"}})");
    ASSERT_TRUE(answer.ok) << answer.payload;
    auto phase = platform::json::Value::parse(answer.payload)["phase"].get<std::string>();
    EXPECT_EQ(phase, c.phase);
    // Only the sign-in-screen case starts a login. await_logins blocks until the fake has recorded
    // it, and then the provider and both link fields are checked.
    if (c.logins > 0) {
      EXPECT_NE(answer.payload.find("Завершите вход в браузере"), std::string::npos);
      f.sign_ins->await_logins(1);
      EXPECT_EQ(f.sign_ins->logins[0].provider, auth::Provider::Vk);
      ASSERT_TRUE(f.sign_ins->logins[0].link.has_value());
      EXPECT_EQ(f.sign_ins->logins[0].link->email, "qa@example.ru");
      EXPECT_EQ(f.sign_ins->logins[0].link->code, "012345");
    }
    // Every other state starts no login, and no case triggers a restore.
    EXPECT_EQ(f.sign_ins->logins.size(), c.logins);
    EXPECT_EQ(f.sign_ins->restores, 0);
    if (c.access >= 4) {
      // The account stays signed in: the click neither signs it out nor starts another attempt.
      f.with_inner([](Inner& inner) { EXPECT_TRUE(std::holds_alternative<Access::Ready>(inner.access.state)); });
    }
    // In the plain signed-in case a launch is expected with the key "key-1".
    if (c.access == 4) {
      f.launches->await_calls(1);
      EXPECT_EQ(f.launches->keys, std::vector<std::string>{"key-1"});
    }
  }
}

TEST_F(CommandFixture, SignInArgumentsAreReadBeforeTheCallerIsChecked) {
  make(Access{Access::SignIn{}});
  struct Case {
    const char* args;
    const char* label;
    const char* expected;  // a part of the rejection
  };
  // The first three cases show that argument errors are reported before the caller label is
  // checked, even from "server". Only the well-formed last case reaches the shell-only refusal.
  const Case cases[] = {
      {R"({"provider":"google","link":null})", "server", "`provider`"},
      {R"({"provider":null,"link":{"email":"qa@example.ru"}})", "shell", "struct LinkCredentials"},
      {R"({"provider":null,"link":["qa@example.ru"]})", "shell", "struct LinkCredentials"},
      {R"({"provider":"vk","link":null})", "server", "Команда доступна только в оболочке."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto answer = call("desktop_sign_in", c.args, c.label);
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.payload.find(c.expected), std::string::npos) << answer.payload;
  }
  // None of the rejected calls started a login.
  EXPECT_TRUE(sign_ins->logins.empty());
  // The array form of the link and the browser button's empty request both start an attempt.
  auto answer = call("desktop_sign_in", R"({"provider":null,"link":["qa@example.ru","123456"]})");
  EXPECT_TRUE(answer.ok);
  sign_ins->await_logins(1);
  // A null provider reaches the login as an empty optional.
  EXPECT_EQ(sign_ins->logins[0].provider, std::nullopt);
}

TEST_F(CommandFixture, LinkCodeRequestAnswers) {
  struct Case {
    const char* name;
    bool configured;
    std::function<auth::Result<void>(const auth::AuthConfig&, const std::string&)> request;
    bool ok;
    std::string payload;
  };
  // Each case swaps in its own request function. A success answers null, sign_in_required and a
  // message each get their own text, and a thrown exception gets the generic failure text. The
  // unconfigured case has no function and is answered before any request could run.
  const Case cases[] = {
      {"sent", true, [](const auth::AuthConfig&, const std::string&) { return auth::Result<void>(); }, true, "null"},
      {"refused by the test cabinet", true,
       [](const auth::AuthConfig&, const std::string&) -> auth::Result<void> { return auth::sign_in_required(); }, false,
       "Тестовый кабинет не разрешил отправку кода."},
      {"message", true,
       [](const auth::AuthConfig&, const std::string&) -> auth::Result<void> { return auth::fail("Укажите почту тестового кабинета."); },
       false, "Укажите почту тестового кабинета."},
      {"no result", true,
       [](const auth::AuthConfig&, const std::string&) -> auth::Result<void> { throw std::runtime_error("gone"); }, false,
       "Не удалось запросить код."},
      {"no configuration", false, nullptr, false, "Не настроен тестовый кабинет."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Fixture : CommandFixture {
      void TestBody() override {}
    } f;
    f.SetUp();
    f.make(Access{Access::SignIn{}}, c.configured ? lab_config() : nullptr);
    f.desktop->work.request_link_code = c.request;
    // The email has spaces around it. The case functions ignore it, so this only shows that such
    // text is accepted.
    auto answer = f.call("desktop_request_link_code", R"({"email":" qa@example.ru "})");
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.payload, c.payload);
  }
  make(Access{Access::SignIn{}});
  // An email that is not a string is rejected with a message naming `email`.
  EXPECT_NE(call("desktop_request_link_code", R"({"email":5})").payload.find("`email`"), std::string::npos);
  // A well-formed request from "server" still gets the shell-only refusal.
  EXPECT_EQ(call("desktop_request_link_code", R"({"email":"qa@example.ru"})", "server").payload,
            "Команда доступна только в оболочке.");
}

struct AppearanceFixture : CommandFixture {
  // The cabinet host from the build configuration, used for every cabinet address in these tests.
  const std::string host = std::string(build_config::cabinet_host);
  const std::string prefs =
      R"({"skin":"liquid","theme":"dark","tone":"blue","glass":true,"motion":false,"chatSurface":"panel"})";

  void make_signed_in(bool ready = true) {
    make(ready ? Access{Access::Ready{signed_in()}} : Access{Access::SignIn{}}, lab_config(),
         *platform::url::Url::parse("https://" + host + "/app"));
    add_pane("server");
    pane("server")->set_current_url("https://" + host + "/settings");
  }

  // Copies out the appearance currently held under its lock. The value is empty when none has been
  // applied.
  std::optional<appearance::AccountAppearance> current() {
    auto guard = desktop->appearance.current.lock();
    return **guard;
  }
};

TEST_F(AppearanceFixture, SyncChecksInOrder) {
  // The signed-in account's id. The login-page test later sends it in lower case, and it is still
  // applied.
  const std::string user = R"("user":"6F9619FF-8B86-4011-B42D-00C04FC964FF")";
  struct Case {
    const char* name;
    std::function<void(AppearanceFixture&)> arrange;
    std::string args;
    std::string label;
    std::string payload;  // the rejection, or "null"
    bool applied;
  };
  // Each case changes the default signed-in setup through arrange, and expects either a rejection
  // or "null" together with whether the look was applied. Reports with another account, no
  // preferences, an unknown tone or a null user answer "null" and apply nothing.
  const Case cases[] = {
      {"address unreadable", [](AppearanceFixture& f) { f.app.fail_once("url", "server"); },
       "{" + user + R"(,"local":false,"preferences":)" + prefs + "}", "server", "Не удалось открыть встроенную страницу.",
       false},
      {"from the shell page", [](AppearanceFixture&) {}, "{" + user + R"(,"local":false,"preferences":)" + prefs + "}",
       "shell", "Оформление доступно только из кабинета.", false},
      {"other port", [](AppearanceFixture& f) { f.pane("server")->set_current_url("https://" + f.host + ":8443/settings"); },
       "{" + user + R"(,"local":false,"preferences":)" + prefs + "}", "server", "Оформление доступно только из кабинета.",
       false},
      {"user name in the address",
       [](AppearanceFixture& f) { f.pane("server")->set_current_url("https://a@" + f.host + "/settings"); },
       "{" + user + R"(,"local":false,"preferences":)" + prefs + "}", "server", "Оформление доступно только из кабинета.",
       false},
      {"explicit 443 is the default port",
       [](AppearanceFixture& f) { f.pane("server")->set_current_url("https://" + f.host + ":443/settings"); },
       "{" + user + R"(,"local":false,"preferences":)" + prefs + "}", "server", "null", true},
      {"poisoned state",
       [](AppearanceFixture& f) {
         // The throw unwinds while the guard is held. The case expects later callers of the lock
         // to be answered with the shell-unavailable text.
         try {
           auto guard = f.desktop->inner.lock();
           throw 1;
         } catch (int) {
         }
       },
       "{" + user + R"(,"local":false,"preferences":)" + prefs + "}", "server", "Оболочка недоступна.", false},
      {"signed out", [](AppearanceFixture& f) { f.with_inner([](Inner& i) { i.access = Access{Access::SignIn{}}; }); },
       "{" + user + R"(,"local":false,"preferences":)" + prefs + "}", "server", "null", false},
      {"another account", [](AppearanceFixture&) {},
       R"({"user":"00000000-0000-4000-8000-000000000001","local":false,"preferences":)" + prefs + "}", "server", "null",
       false},
      {"no preferences", [](AppearanceFixture&) {}, "{" + user + R"(,"local":false,"preferences":null})", "server", "null",
       false},
      {"unknown tone", [](AppearanceFixture&) {},
       "{" + user +
           R"(,"local":false,"preferences":{"skin":"liquid","theme":"dark","tone":"mauve","glass":true,"motion":false,"chatSurface":"panel"}})",
       "server", "null", false},
      {"signed-out report off the login page", [](AppearanceFixture&) {},
       R"({"user":null,"local":false,"preferences":null})", "server", "null", false},
      {"refused cabinet address", [](AppearanceFixture& f) { f.desktop->cabinet = std::string(kCabinetRefused); },
       "{" + user + R"(,"local":false,"preferences":)" + prefs + "}", "server", std::string(kCabinetRefused), false},
      {"refused cabinet address, from the shell page",
       [](AppearanceFixture& f) { f.desktop->cabinet = std::string(kCabinetRefused); },
       "{" + user + R"(,"local":false,"preferences":)" + prefs + "}", "shell", "Оформление доступно только из кабинета.",
       false},
      {"refused cabinet address before the origin and the lock",
       [](AppearanceFixture& f) {
         // Loopback origin, poisoned lock and refused cabinet are all set at once. The answer is
         // still the refused-cabinet text, so the cabinet is checked before the origin and the
         // lock.
         f.desktop->cabinet = std::string(kCabinetRefused);
         f.pane("server")->set_current_url("http://127.0.0.1:3000/settings");
         try {
           auto guard = f.desktop->inner.lock();
           throw 1;
         } catch (int) {
         }
       },
       "{" + user + R"(,"local":false,"preferences":)" + prefs + "}", "server", std::string(kCabinetRefused), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Fixture : AppearanceFixture {
      void TestBody() override {}
    } f;
    f.SetUp();
    f.make_signed_in();
    c.arrange(f);
    auto answer = f.call("desktop_sync_appearance", c.args, c.label);
    // A call succeeds exactly when its payload is "null". Being applied is checked in memory and
    // also through the record file for kUser.
    EXPECT_EQ(answer.ok, c.payload == "null");
    EXPECT_EQ(answer.payload, c.payload);
    EXPECT_EQ(f.current().has_value(), c.applied);
    EXPECT_EQ(std::filesystem::exists(f.desktop->appearance.record_path(kUser)), c.applied);
  }
}

// A storm of reports while a state step holds the desktop state: other commands are not queued
// behind the reports, which wait for the state together. Once it is free every report is answered
// as if alone, the page's address was read once per run of reports rather than once per report, and
// the window and the record end at the last look.
TEST_F(AppearanceFixture, AStormOfReportsHoldsNoOtherCommand) {
  make_signed_in();
  const std::string looks[] = {
      R"({"skin":"liquid","theme":"dark","tone":"aurora","glass":true,"motion":false,"chatSurface":"panel"})",
      R"({"skin":"liquid","theme":"light","tone":"sage","glass":false,"motion":true,"chatSurface":"panel"})",
      R"({"skin":"dsh","theme":"dark","tone":"rose","glass":true,"motion":true,"chatSurface":"transparent"})",
      R"({"skin":"liquid","theme":"light","tone":"lagoon","glass":false,"motion":false,"chatSurface":"transparent"})"};
  // 200 reports cycle through the four looks. The last one has index 199, and 199 % 4 = 3, which
  // is the fourth look.
  constexpr int kReports = 200;
  // The log is cleared so that the address reads counted later come only from the reports.
  app.clear_log();
  std::vector<fake_shell::CallResult> reports;
  {
    // Holding the desktop state keeps every report waiting. invoke returns without waiting for an
    // answer, so all 200 are queued while the lock is held.
    auto held = desktop->inner.lock();
    for (int i = 0; i < kReports; ++i) {
      reports.push_back(app.invoke("desktop_sync_appearance",
                                   R"({"user":")" + kUser.to_string() + R"(","local":false,"preferences":)" +
                                       looks[i % 4] + "}",
                                   "server"));
    }
    // Answered while the reports still wait for the state.
    EXPECT_EQ(call("desktop_status", "{}", "server").payload, "Команда доступна только в оболочке.");
  }
  for (auto& report : reports) {
    report.wait();
    EXPECT_EQ(report.payload(), "null");
  }
  const auto log = app.log();
  // At most two address reads for 200 reports.
  EXPECT_LE(std::count(log.begin(), log.end(), fake_shell::Operation{"server", "url", ""}), 2);
  auto last = appearance::Preferences::from_json(*platform::json::parse(looks[(kReports - 1) % 4]));
  EXPECT_EQ(current(), (appearance::AccountAppearance{kUser, false, *last}));
  std::ifstream record(desktop->appearance.record_path(kUser));
  const std::string stored((std::istreambuf_iterator<char>(record)), std::istreambuf_iterator<char>());
  EXPECT_EQ(appearance::AccountAppearance::parse(stored)->preferences, *last);
  // Pending work is drained so that the paint script can reach the shell window's view before the
  // last script is checked.
  app.drain();
  EXPECT_EQ(app.fake_webview("shell")->scripts().back(), appearance::paint_script(*last));
}

TEST_F(AppearanceFixture, LoginPageReportClearsTheAppearance) {
  make_signed_in();
  ASSERT_EQ(call("desktop_sync_appearance", R"({"user":"6f9619ff-8b86-4011-b42d-00c04fc964ff","local":true,"preferences":)" + prefs + "}", "server").payload, "null");
  ASSERT_TRUE(current().has_value());
  pane("server")->set_current_url("https://" + host + "/login/");
  // A report from the login page that has no user key answers null and keeps the appearance.
  EXPECT_EQ(call("desktop_sync_appearance", R"({"local":false})", "server").payload, "null");
  EXPECT_TRUE(current().has_value());
  pane("server")->set_current_url("https://" + host + "/login?next=/app#x");
  // A report from the login page with a null user and null preferences clears the appearance.
  EXPECT_EQ(call("desktop_sync_appearance", R"({"user":null,"local":false,"preferences":null})", "server").payload, "null");
  EXPECT_FALSE(current().has_value());
}

TEST_F(AppearanceFixture, SyncArgumentsAreReadStrictly) {
  make_signed_in();
  // A user that is not a UUID, a string for local, a missing local and a partial preferences
  // object are each rejected with a message naming the command.
  for (const char* args : {R"({"user":"not-a-uuid","local":false})", R"({"local":"false"})", R"({})",
                           R"({"local":false,"preferences":{"skin":"liquid"}})"}) {
    SCOPED_TRACE(args);
    auto answer = call("desktop_sync_appearance", args, "server");
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.payload.find("`desktop_sync_appearance`"), std::string::npos) << answer.payload;
  }
}

TEST_F(AppearanceFixture, LoopbackCabinetNeverPassesTheOriginCheck) {
  // Made without a cabinet address, while the pane shows a loopback page. The origin check refuses
  // it.
  make(Access{Access::Ready{signed_in()}});
  add_pane("server");
  pane("server")->set_current_url("http://127.0.0.1:3000/settings");
  EXPECT_EQ(call("desktop_sync_appearance", R"({"local":false})", "server").payload,
            "Оформление доступно только из кабинета.");
}

TEST_F(AppearanceFixture, OpenAppearanceNavigatesOnlyAVisibleCabinet) {
  // On the sign-in screen the command only answers the status and performs no operation on the
  // server pane.
  make_signed_in(false);
  auto answer = call("desktop_open_appearance");
  EXPECT_EQ(answer.payload, kSignInServer);
  EXPECT_EQ(ops("server"), std::vector<std::string>{});

  with_inner([](Inner& inner) { inner.access = Access{Access::Ready{signed_in()}}; });
  answer = call("desktop_open_appearance");
  EXPECT_EQ(answer.payload, kServerVisible);
  // Signed in, the pane goes to /settings with the appearance query and fragment, and the answer
  // is the visible-server status.
  EXPECT_EQ(pane("server")->current_url(), "https://" + host + "/settings?desktop_appearance=1#akkaunt");

  // A failed navigation is answered with the embedded-page failure text. A call from "server" gets
  // the shell-only refusal.
  app.fail_once("navigate", "server");
  EXPECT_EQ(call("desktop_open_appearance").payload, "Не удалось открыть встроенную страницу.");
  EXPECT_EQ(call("desktop_open_appearance", "{}", "server").payload, "Команда доступна только в оболочке.");
}

// Signed in with the cabinet pane not made yet: the state step makes it, and it opens at the settings.
TEST_F(AppearanceFixture, OpenAppearanceBeforeTheCabinetPaneExists) {
  make(Access{Access::Ready{signed_in()}}, lab_config(), *platform::url::Url::parse("https://" + host + "/app"));
  // No pane is added here, so the command has to create the server pane itself.
  ASSERT_EQ(pane("server"), nullptr);
  auto answer = call("desktop_open_appearance");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.payload, kServerVisible);
  ASSERT_NE(pane("server"), nullptr);
  EXPECT_EQ(pane("server")->current_url(), "https://" + host + "/settings?desktop_appearance=1#akkaunt");
  EXPECT_TRUE(pane("server")->visible());
  EXPECT_EQ(selected(), Tab::Server);
}

TEST_F(CommandFixture, OpenAppearanceWithARefusedCabinetRejects) {
  // When the cabinet is given as the refused text, the command answers with that text.
  make(Access{Access::Ready{signed_in()}}, lab_config(), std::string(kCabinetRefused));
  EXPECT_EQ(call("desktop_open_appearance").payload, kCabinetRefused);
}

TEST_F(CommandFixture, DismissingTheUpdateOfferMovesThePanesBackUnderTheToolbar) {
  make(Access{Access::Ready{signed_in()}});
  add_pane("computer");
  {
    auto guard = offer->lock();
    **guard = updates::Offer{"1.3.2 (57)", *platform::url::Url::parse("https://example.ru/Selvan.dmg")};
  }
  // With an offer set, the panes are laid out below the offer bar at y = 80.
  resize_panes(*window, offer.get());
  EXPECT_EQ(pane("computer")->bounds().y, 80);
  auto answer = call("desktop_dismiss_update");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.payload, "null");
  // After dismissing, the pane is back at y = 42 under the toolbar, 38 higher than before, with
  // height 678 (42 + 678 = 720).
  EXPECT_EQ(pane("computer")->bounds(), (platform::shell::LogicalRect{0, 42, 1040, 678}));
  // A test build makes no update check.
  EXPECT_EQ(call("desktop_check_update").payload, "null");
}

TEST(AppearanceSettingsUrl, ReplacesPathQueryAndFragment) {
  // The scheme, host and port are kept; the path, query and fragment are replaced.
  auto url = appearance_settings_url(*platform::url::Url::parse("https://cab.example:8443/app/x?y=1#z"));
  EXPECT_EQ(url.href(), "https://cab.example:8443/settings?desktop_appearance=1#akkaunt");
}

}  // namespace
}  // namespace desktop_test
