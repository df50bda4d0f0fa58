// The state step against the window-shell fake, with scripted sign-in and launch results.
#include <sys/syscall.h>

#include "desktop/events.h"
#include "fixture.h"

namespace desktop_test {
namespace {

// The caller's label is checked first, then the closing flag, then the lock: with the closing flag
// set and the lock poisoned, a wrong label still gets the shell-only message, and the right label
// gets the closing message, not the unavailable one.
TEST_F(DesktopFixture, RejectionsComeInOrderLabelClosingLock) {
  make_ready();
  desktop->closing.set();
  try {
    auto guard = desktop->inner.lock();
    // Leaving the guard's scope by an exception poisons the inner state for every later step.
    throw 1;  // a holder that leaves by an exception poisons the state
  } catch (int) {
  }
  EXPECT_EQ(step(std::nullopt, false, "server").error(), "Команда доступна только в оболочке.");
  // The label is compared exactly, so "Shell" with a capital letter is rejected like any other
  // foreign label.
  EXPECT_EQ(step(std::nullopt, false, "Shell").error(), "Команда доступна только в оболочке.");
  EXPECT_EQ(step().error(), "Приложение закрывается.");
}

// With the lock poisoned and nothing else wrong, the step answers that the shell is unavailable
// instead of throwing.
TEST_F(DesktopFixture, PoisonedLockAnswersUnavailable) {
  make_ready();
  try {
    auto guard = desktop->inner.lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(step().error(), "Оболочка недоступна.");
}

// The closing flag is read before the lock. A step that read it just before the first exit request
// and gets the lock only after the shutdown took the core out finds no core: it must not start one
// that nothing would stop any more.
TEST_F(DesktopFixture, AStepQueuedBehindTheShutdownStartsNoCore) {
  make_ready();
  // Puts the core into its starting state and returns the sender that will deliver the launch
  // result.
  auto launch = starting();
  std::atomic<pid_t> exit_thread_id{0};
  std::thread exit_thread([&] {
    // Takes the kernel thread id, because `await_sleeping` checks whether that kernel thread is
    // asleep and `std::thread::id` cannot be mapped to it.
    exit_thread_id = static_cast<pid_t>(::syscall(SYS_gettid));
    shutdown(app);
  });
  // Once the shutdown thread sleeps, it holds the inner lock while it waits for the launch.
  ASSERT_TRUE(await_sleeping(exit_thread_id));  // the shutdown holds the lock and waits for the launch

  std::atomic<pid_t> caller_id{0};
  std::optional<StepResult> answer;
  std::thread caller([&] {
    caller_id = static_cast<pid_t>(::syscall(SYS_gettid));
    answer.emplace(step());
  });
  // The caller has read the closing flag while it was still clear and now sleeps on the lock that
  // the shutdown holds.
  ASSERT_TRUE(await_sleeping(caller_id));  // past the flag, waiting for the lock
  // Set only now, so the caller's earlier read cannot have seen it; the step must still refuse
  // once it gets the lock.
  desktop->closing.set();
  auto process = child("exec sleep 30");
  const pid_t pid = process.pid();
  (void)launch.send(started(std::move(process)));
  exit_thread.join();
  caller.join();

  ASSERT_TRUE(answer.has_value());
  // On an unexpected success, the JSON it answered is printed with the failure.
  ASSERT_FALSE(answer->ok()) << answer->value().to_json();
  EXPECT_EQ(answer->error(), "Приложение закрывается.");
  with_inner([](Inner& inner) { EXPECT_TRUE(std::holds_alternative<Core::Idle>(inner.core.state)); });
  EXPECT_TRUE(launches->keys.empty());
  EXPECT_FALSE(exists(pid));  // the launch that arrived during the shutdown's wait was killed
}

TEST(SignInSnapshots, EveryStateAndConfigurationGivesItsScreen) {
  struct Case {
    const char* name;
    int access;  // 0 unconfigured, 1 silent pending, 2 interactive pending, 3 sign-in, 4 failed
    int config;  // 0 none, 1 lab, 2 web host
    const char* link;
    std::string json;
  };
  // Every expected answer shares this prefix: the server tab and the start of the phase field.
  const std::string t = R"({"tab":"server","phase":)";
  // The link shows only when the variable is exactly "1" and the configuration is the lab; on the
  // web host the link stays off but a browser choice is offered. An interactive pending sign-in
  // offers the browser choice too, and a silent one does not.
  const Case cases[] = {
      {"unconfigured", 0, 0, "1",
       t + R"("auth-unconfigured","title":"Войти в «Сельван»","detail":"Для этой сборки нужен адрес тестового центра авторизации.","link_available":false,"browser_choice":false})"},
      {"silent restore", 1, 1, nullptr,
       t + R"("auth-pending","title":"Проверяем вход","detail":null,"link_available":false,"browser_choice":false})"},
      {"browser sign-in", 2, 2, nullptr,
       t + R"("auth-pending","title":"Завершите вход в браузере","detail":"После входа приложение подключит «Компьютер» автоматически.","link_available":false,"browser_choice":true})"},
      {"lab, link off", 3, 1, nullptr,
       t + R"("auth-sign-in","title":"Войти в «Сельван»","detail":null,"link_available":false,"browser_choice":false})"},
      {"lab, link \"true\" is off", 3, 1, "true",
       t + R"("auth-sign-in","title":"Войти в «Сельван»","detail":null,"link_available":false,"browser_choice":false})"},
      {"lab, link on", 3, 1, "1",
       t + R"("auth-sign-in","title":"Войти в «Сельван»","detail":null,"link_available":true,"browser_choice":false})"},
      {"web host, link on has no link", 3, 2, "1",
       t + R"("auth-sign-in","title":"Войти в «Сельван»","detail":null,"link_available":false,"browser_choice":true})"},
      {"failed", 4, 1, nullptr,
       t + R"("auth-failed","title":"Не удалось подключить аккаунт","detail":"На балансе \"аккаунта\" нет средств.","link_available":false,"browser_choice":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the link variable for this row, or unsets it when the row gives none.
    ScopedEnv link("SELVAN_DESKTOP_PREVIEW_AUTH_LINK", c.link ? std::optional<std::string>(c.link) : std::nullopt);
    struct Fixture : DesktopFixture {
      void TestBody() override {}
    } f;
    // The sender lives to the end of the row, so a pending state reads "nothing yet" and not a
    // restore that ended without a result.
    auto [sender, receiver] = platform::channel::make_channel<SignInResult>();
    Access access;
    switch (c.access) {
      case 0: access.state = Access::Unconfigured{}; break;
      case 1: access.state = Access::Pending{std::move(receiver), false}; break;
      case 2: access.state = Access::Pending{std::move(receiver), true}; break;
      case 3: access.state = Access::SignIn{}; break;
      default: access.state = Access::Failed{"На балансе \"аккаунта\" нет средств."}; break;
    }
    // Configuration 0 passes no configuration at all; 1 and 2 pass the lab and the web host
    // configurations.
    f.make(std::move(access), c.config == 0 ? nullptr : c.config == 1 ? lab_config() : web_config());
    EXPECT_EQ(f.step_json(Tab::Server), c.json);
    // The tab chosen on the start screen stays chosen, and no pane was touched.
    EXPECT_EQ(f.step(std::nullopt)->tab, Tab::Server);
    EXPECT_EQ(f.window->fake_webview("server"), nullptr);
  }
}

TEST_F(DesktopFixture, PendingSignInOutcomes) {
  struct Case {
    const char* name;
    std::function<void(platform::channel::Sender<SignInResult>&)> deliver;
    std::string phase;
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {"nothing yet", [](auto&) {}, "auth-pending", std::nullopt},
      {"thread ended without a result", [](auto& s) { s.release(); }, "auth-failed", "Проверка входа не завершилась."},
      {"sign-in required", [](auto& s) { s.send(auth::sign_in_required()); }, "auth-sign-in", std::nullopt},
      {"message", [](auto& s) { s.send(auth::fail("Это устройство отключено в кабинете.")); }, "auth-failed",
       "Это устройство отключено в кабинете."},
      {"signed in", [](auto& s) { s.send(signed_in()); }, "starting", std::nullopt},
  };
  // Each row below replaces the access with a fresh pending restore, so rows do not see each
  // other's results.
  make(Access{Access::SignIn{}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = pending(false);
    // Releasing the sender without a result reads as a restore thread that ended and gives a
    // failure; a signed-in result moves straight on to starting the core.
    c.deliver(sender);
    auto answer = step();
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->phase, c.phase);
    EXPECT_EQ(answer->detail, c.detail);
  }
}

TEST_F(DesktopFixture, AppearanceIsRestoredBeforeReadyAndFocusFollowsOnlyAnInteractiveSignIn) {
  make(Access{Access::SignIn{}});
  std::filesystem::create_directories(dir.path() / "appearance");
  // The record for the user sets a dark theme, which the step must load and apply.
  std::ofstream(desktop->appearance.record_path(kUser))
      << R"({"user":"6f9619ff-8b86-4011-b42d-00c04fc964ff","local":false,"preferences":{"skin":"liquid","theme":"dark","tone":"blue","glass":true,"motion":true,"chatSurface":"panel"}})";
  for (bool interactive : {false, true}) {
    SCOPED_TRACE(interactive);
    {
      // Cleared each round, so the step has to read the appearance from the record again, not
      // reuse what the previous round loaded.
      auto guard = desktop->appearance.current.lock();
      **guard = std::nullopt;
    }
    // The result is in the channel before the step, so this one step takes the sign-in and reaches
    // ready.
    pending(interactive).send(signed_in());
    app.clear_log();
    ASSERT_TRUE(step(Tab::Server).ok());
    // The window's update is queued before the focus is asked for; the main loop runs the two in
    // that order.
    app.drain();
    auto log = ops("shell");
    auto update = std::find(log.begin(), log.end(), "post");
    auto focus = std::find(log.begin(), log.end(), "set_focus");
    ASSERT_NE(update, log.end());
    // The theme from the record is applied at or after the queued window update.
    EXPECT_NE(std::find(update, log.end(), "set_theme dark"), log.end());
    if (interactive) {
      ASSERT_NE(focus, log.end());
      EXPECT_LT(update, focus);
    } else {
      EXPECT_EQ(focus, log.end());
    }
  }
}

TEST_F(DesktopFixture, TheCabinetChosenWhileSignedOutOpensAtTheFirstStepAfterTheSignIn) {
  make(Access{Access::SignIn{}});
  auto sender = pending(false);
  // Chosen while the sign-in is still pending: remembered, but no pane is made yet.
  auto answer = step(Tab::Server);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->phase, "auth-pending");
  EXPECT_EQ(answer->tab, Tab::Server);
  EXPECT_EQ(pane("server"), nullptr);

  // A status call without a tab takes the result and shows the cabinet, not the core.
  sender.send(signed_in());
  EXPECT_EQ(step_json(), kServerVisible);
  ASSERT_NE(pane("server"), nullptr);
  EXPECT_EQ(pane("computer"), nullptr);
  EXPECT_TRUE(launches->keys.empty());
}

TEST_F(DesktopFixture, ASignInTakenStaysTakenWhenTheSameStepRejects) {
  make(Access{Access::SignIn{}});
  add_pane("computer");
  auto launch = starting();
  pending(false).send(signed_in());
  // The sign-in result is taken by this step, and then the switch fails while hiding the computer
  // pane.
  app.fail_once("hide", "computer");
  EXPECT_EQ(step(Tab::Server).error(), "Не удалось открыть встроенную страницу.");
  // The next step is past the sign-in, still on the tab the failed switch left.
  EXPECT_EQ(step_json(), kStarting);
}

TEST_F(DesktopFixture, SwitchingTabsHidesTheOldPaneWithoutStoppingTheLaunch) {
  // Signed in with a gateway key and a cabinet cookie, so the cabinet pane must set the cookie
  // before it navigates.
  make_ready(signed_in(gateway(), cabinet_cookie()));
  auto launch = starting();
  EXPECT_EQ(step_json(), kStarting);

  EXPECT_EQ(step_json(Tab::Server), kServerVisible);
  // The cookie goes in before the cabinet loads.
  EXPECT_EQ(ops("server"), (std::vector<std::string>{
                               "set_cookie tbrq_session=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ; domain=" +
                                   std::string(build_config::web_host),
                               "navigate http://127.0.0.1:3000/app"}));
  // The pane is created blank and pointed at the cabinet only after the cookie is set, so the
  // first load already carries the cookie.
  EXPECT_EQ(pane("server")->spec().url, "about:blank");

  // The launch finishes while the cabinet is shown and is taken at the next step on the computer.
  auto sleeper = child("exec sleep 30");
  const pid_t pid = sleeper.pid();
  // The result sits in the channel while the cabinet is shown and is taken only by a step on the
  // computer tab.
  launch.send(started(std::move(sleeper)));
  app.clear_log();
  EXPECT_EQ(step_json(Tab::Computer), kComputerVisible);
  EXPECT_EQ(ops("server"), std::vector<std::string>{"hide"});
  ASSERT_NE(pane("computer"), nullptr);
  EXPECT_EQ(pane("computer")->spec().url, "http://127.0.0.1:4321/?token=tok");
  // The launch came from `starting()`, so no launch was asked for through the fake launcher.
  EXPECT_TRUE(launches->keys.empty());

  // Back on the cabinet: shown again, not created again, the core keeps running.
  app.clear_log();
  EXPECT_EQ(step_json(Tab::Server), kServerVisible);
  EXPECT_EQ(ops("computer"), std::vector<std::string>{"hide"});
  EXPECT_EQ(ops("server"), std::vector<std::string>{"show"});
  EXPECT_TRUE(exists(pid));
  with_inner([](Inner& inner) { EXPECT_TRUE(std::holds_alternative<Core::Running>(inner.core.state)); });
}

// Without a cookie there is nothing to set first, so the pane starts at the cabinet address and
// gets no later operations.
TEST_F(DesktopFixture, CabinetWithoutCookieStartsAtItsAddress) {
  make_ready(signed_in(), Tab::Server);
  EXPECT_EQ(step_json(), kServerVisible);
  EXPECT_EQ(pane("server")->spec().url, "http://127.0.0.1:3000/app");
  EXPECT_TRUE(ops("server").empty());
}

TEST_F(DesktopFixture, RefusedCabinetAnswersItsTextOnlyOnTheServerTab) {
  // The cabinet is a refusal text; only the server tab answers it, and the computer tab goes on
  // starting the core.
  make(Access{Access::Ready{signed_in()}}, lab_config(), std::string(kCabinetRefused));
  EXPECT_EQ(step(Tab::Server).error(), kCabinetRefused);
  EXPECT_EQ(step_json(Tab::Computer), kStarting);
}

TEST_F(DesktopFixture, CoreDecisionTable) {
  struct Case {
    const char* name;
    std::function<void(DesktopFixture&)> arrange;
    // Passed to the step as its retry flag.
    bool retry;
    std::string json;
    std::size_t launches;  // launches asked for by the end of the step
  };
  const Case cases[] = {
      {"gateway error with text",
       [](DesktopFixture& f) { f.make_ready(signed_in(auth::AuthError::message("Достигнут лимит подключённых компьютеров."))); },
       false, failed_json("Достигнут лимит подключённых компьютеров."), 0},
      {"gateway error without text",
       [](DesktopFixture& f) { f.make_ready(signed_in(auth::AuthError::sign_in_required())); }, false,
       failed_json("Кабинет не подтвердил выдачу ключа DSH."), 0},
      {"idle with a key starts", [](DesktopFixture& f) { f.make_ready(); }, false, kStarting, 1},
      {"starting, nothing yet",
       [](DesktopFixture& f) {
         f.make_ready();
         // Static so that the sender outlives this arranging lambda and the channel stays open,
         // which keeps the launch at "nothing yet".
         static std::optional<platform::channel::Sender<LaunchResult>> keep;
         keep.emplace(f.starting());
       },
       false, kStarting, 0},
      {"starting, thread gone",
       [](DesktopFixture& f) {
         f.make_ready();
         // Closing the channel without a result reads as a launch thread that ended.
         f.starting().release();
       },
       false, failed_json("Запуск DSH завершился без результата."), 0},
      {"starting, message",
       [](DesktopFixture& f) {
         f.make_ready();
         f.starting().send(platform::err(std::string("Не найден Node.js.")));
       },
       false, failed_json("Не найден Node.js."), 0},
      {"failed without retry",
       [](DesktopFixture& f) {
         f.make_ready();
         f.with_inner([](Inner& inner) { inner.core = Core{Core::Failed{"Старая ошибка."}}; });
       },
       false, failed_json("Старая ошибка."), 0},
      {"failed with retry starts again",
       [](DesktopFixture& f) {
         f.make_ready();
         f.with_inner([](Inner& inner) { inner.core = Core{Core::Failed{"Старая ошибка."}}; });
       },
       true, kStarting, 1},
      {"retry while ready with a key starts no sign-in",
       [](DesktopFixture& f) { f.make_ready(); }, true, kStarting, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Fixture : DesktopFixture {
      void TestBody() override {}
    } f;
    c.arrange(f);
    EXPECT_EQ(f.step_json(std::nullopt, c.retry), c.json);
    // Launches are asked for asynchronously, so the count is awaited before it is compared.
    if (c.launches > 0) f.launches->await_calls(c.launches);
    EXPECT_EQ(f.launches->keys.size(), c.launches);
    // No row of the core table ever starts a sign-in restore.
    EXPECT_EQ(f.sign_ins->restores, 0);
    // Called directly because the test runner does not run the set-up and tear-down of this local
    // fixture.
    f.TearDown();
  }
}

TEST_F(DesktopFixture, ACoreThatDiesClosesItsPaneAndARetryOpensANewOne) {
  make_ready();
  // The child exits with status 3 at once; the launch result says port 5000 and no token.
  auto process = child("exit 3");
  const pid_t pid = process.pid();
  starting().send(started(std::move(process), 5000, std::nullopt));
  // Waits for the child to end, so the step after the first one must notice the death.
  await_end(pid);
  // The first step takes the result; its pane shows an address without a token.
  EXPECT_EQ(step_json(), kComputerVisible);
  EXPECT_EQ(pane("computer")->spec().url, "http://127.0.0.1:5000/");
  app.clear_log();
  // The next step finds the process gone, reports its exit status, closes the pane and drops it.
  EXPECT_EQ(step_json(), failed_json("Процесс DSH завершился (exit status: 3)."));
  EXPECT_EQ(ops("computer"), std::vector<std::string>{"close"});
  EXPECT_EQ(pane("computer"), nullptr);

  EXPECT_EQ(step_json(std::nullopt, true), kStarting);
  launches->await_calls(1);
  launches->give(started(child("exec sleep 30"), 5001));
  // The launch thread sends after `run` returns; poll until the step has taken it.
  std::string answer;
  // Yields between tries and gives up after 100000 of them, so a result that never arrives fails
  // the test instead of hanging it.
  for (int i = 0; i < 100000 && (answer = step_json()) == kStarting; ++i) std::this_thread::yield();
  EXPECT_EQ(answer, kComputerVisible);
  EXPECT_EQ(pane("computer")->spec().url, "http://127.0.0.1:5001/?token=tok");
}

TEST_F(DesktopFixture, KilledCoreNamesItsSignal) {
  make_ready();
  // The shell kills itself with signal 9, so the status the step reports carries a signal, not an
  // exit code.
  auto process = child("kill -9 $$");
  const pid_t pid = process.pid();
  // Installs a running core directly, with an endpoint on port 4000 and no token, without going
  // through a launch.
  with_inner([&](Inner& inner) {
    selvan_runtime::StartupReport report;
    report.endpoint = selvan_runtime::Endpoint{4000, std::nullopt};
    inner.core = Core{Core::Running{std::move(process), report}};
  });
  await_end(pid);
  EXPECT_EQ(step_json(), failed_json("Процесс DSH завершился (signal: 9 (SIGKILL))."));
}

TEST_F(DesktopFixture, AFailedCloseKeepsTheOldCoreAndStopsTheNewOne) {
  make_ready();
  add_pane("computer");
  auto process = child("exec sleep 30");
  const pid_t pid = process.pid();
  starting().send(started(std::move(process)));
  // The launch result is ready, but closing the existing computer pane fails once, so the step
  // cannot open the new core's page.
  app.fail_once("close", "computer");
  EXPECT_EQ(step().error(), "Не удалось открыть встроенную страницу.");
  // The core stays in its starting state; the process that arrived must not be left running.
  with_inner([](Inner& inner) { EXPECT_TRUE(std::holds_alternative<Core::Starting>(inner.core.state)); });
  EXPECT_FALSE(exists(pid));  // killed and reaped with the dropped state
}

TEST_F(DesktopFixture, RetryOnTheServerTabKeepsAFailedCore) {
  make_ready(signed_in(), Tab::Server);
  // A failed core with the server tab shown: a retry from here must not relaunch it.
  with_inner([](Inner& inner) { inner.core = Core{Core::Failed{"Старая ошибка."}}; });
  EXPECT_EQ(step_json(std::nullopt, true), kServerVisible);
  with_inner([](Inner& inner) { EXPECT_TRUE(std::holds_alternative<Core::Failed>(inner.core.state)); });
  EXPECT_TRUE(launches->keys.empty());
}

TEST_F(DesktopFixture, RetryAfterAFailedSignInOrAMissingKeyStartsASilentRestore) {
  for (bool missing_key : {false, true}) {
    SCOPED_TRACE(missing_key);
    struct Fixture : DesktopFixture {
      void TestBody() override {}
    } f;
    if (missing_key) {
      // A gateway that gives no key leaves the first step failed; the retry that follows must go
      // back to a silent restore instead of launching.
      f.make_ready(signed_in(auth::AuthError::message("Ключ уже выдавался недавно. Повторите позже.")));
      EXPECT_EQ(f.step_json(), failed_json("Ключ уже выдавался недавно. Повторите позже."));
    } else {
      f.make(Access{Access::Failed{"Не удалось связаться с кабинетом."}});
    }
    // In both rounds the retry answers a silent pending sign-in and starts exactly one restore.
    auto answer = f.step(std::nullopt, true);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->phase, "auth-pending");
    EXPECT_EQ(answer->title, "Проверяем вход");
    f.sign_ins->await_restores(1);
    f.TearDown();
  }
}

TEST(TabJson, NamesAndOneKeyObjectsOnly) {
  struct Case {
    const char* json;
    std::optional<Tab> tab;
  };
  // Only the exact lowercase names, or an object with one key whose value is null, are read as a
  // tab; any other value, an extra key or a trailing space is rejected.
  const Case cases[] = {
      {R"("computer")", Tab::Computer}, {R"("server")", Tab::Server}, {R"({"server":null})", Tab::Server},
      {R"("Computer")", std::nullopt},  {R"("server ")", std::nullopt}, {"1", std::nullopt},
      {"null", std::nullopt},           {"[]", std::nullopt},           {R"({"server":1})", std::nullopt},
      {R"({})", std::nullopt},          {R"({"server":null,"computer":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = tab_from_json(platform::json::Value::parse(c.json));
    EXPECT_EQ(read.ok() ? std::optional<Tab>(read.value()) : std::nullopt, c.tab);
  }
  // The error text names the two accepted spellings.
  auto wrong = tab_from_json(platform::json::Value("Computer"));
  EXPECT_NE(wrong.error().find("`computer` or `server`"), std::string::npos);
}

}  // namespace
}  // namespace desktop_test
