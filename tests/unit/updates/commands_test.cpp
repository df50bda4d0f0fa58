/*
 * Tests the page commands for updates: check, open and dismiss, each answering through a
 * Responder. Check runs the injected CheckFn on the runtime only for the "shell" caller in a
 * production build. It stores any offer found in the shared Updates, calls the layout callback,
 * and answers with the label as a JSON string or null. Open hands the stored address to an opener,
 * and dismiss clears the offer and lays out. With the Updates lock poisoned, the commands behave
 * as if nothing were stored.
 */
#include "updates/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

using platform::semver::Version;
using updates::Offer;
using updates::Updates;

namespace {

// Bounds every wait for an answer, so a responder that never fires fails the test after a minute
// instead of hanging it.
constexpr auto kHangGuard = std::chrono::seconds(60);

// The ok flag and payload exactly as the command passed them to its responder.
struct Answer {
  bool ok = false;
  std::string payload;
};

// A page call's responder whose answer the test can await.
struct Call {
  // Shared with the sink, which may still be finishing on a worker when the test reads the answer.
  std::shared_ptr<std::promise<Answer>> promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> future = promise->get_future();
  platform::shell::Responder responder() {
    // The lambda copies the shared_ptr, so the promise stays alive even if the responder fires
    // after the Call is gone. A second set_value would throw, so each responder may answer only
    // once.
    return platform::shell::Responder("test", [promise = promise](bool ok, std::string payload) {
      promise->set_value({ok, std::move(payload)});
    });
  }
  Answer get() {
    // A timeout is reported as a failure here, before get() takes the value.
    EXPECT_EQ(future.wait_for(kHangGuard), std::future_status::ready);
    return future.get();
  }
};

Offer offer(const std::string& label, const std::string& url) {
  return Offer{label, *platform::url::Url::parse(url)};
}

// Poisons the lock the same way Locked is poisoned: by leaving a held guard through an exception.
void poison(Updates& updates) {
  try {
    auto guard = updates.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
}

// The check as a script: each call answers the next entry; counts calls.
struct ScriptedCheck {
  std::vector<std::optional<Offer>> answers;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  bool throws = false;
  updates::CheckFn fn() {
    // answers is copied into each closure, but calls is a shared counter. So successive fn()
    // results from one script walk through the list in order, and at() throws once calls outnumber
    // answers. When throws is set, the call is still counted before it throws.
    return [answers = answers, calls = calls, throws = throws](bool windows, const Version& current) {
      EXPECT_FALSE(windows);
      EXPECT_EQ(current.to_string(), "1.3.1");
      int i = (*calls)++;
      if (throws) throw std::runtime_error("network");
      return answers.at(static_cast<std::size_t>(i));
    };
  }
};

class UpdateCommands : public ::testing::Test {
 protected:
  // The layout callback records visible() each time a command lays out, so the tests can count
  // layouts and see the state each one saw.
  Answer check(const std::string& label, bool production, const updates::CheckFn& fn) {
    Call call;
    updates::desktop_check_update(label, updates_, production, *Version::parse("1.3.1"), runtime_,
                                  [this] { layouts_.push_back(updates_->visible()); }, call.responder(), fn);
    return call.get();
  }
  Answer open(const std::string& label, const updates::OpenUrl& opener) {
    Call call;
    updates::desktop_open_update(label, *updates_, opener, call.responder());
    return call.get();
  }
  Answer dismiss(const std::string& label) {
    Call call;
    updates::desktop_dismiss_update(label, *updates_, [this] { layouts_.push_back(updates_->visible()); },
                                    call.responder());
    return call.get();
  }

  std::shared_ptr<Updates> updates_ = std::make_shared<Updates>();
  // Each layout records whether it saw an offer: it asks `visible`, so it also proves that the
  // update mutex was released before it ran.
  std::vector<bool> layouts_;
  platform::pool::Runtime runtime_{1, 1};  // last: finishes its tasks before the rest goes
};

}  // namespace

TEST_F(UpdateCommands, CheckStoresTheOfferLaysOutAndAnswersItsLabel) {
  ScriptedCheck script{{offer("1.3.1 (58)", "https://selvan.ru/desktop/mac/a.dmg")}};
  auto answer = check("shell", true, script.fn());
  EXPECT_TRUE(answer.ok);
  // The label is passed through verbatim; only the payload quotes it as a JSON string.
  EXPECT_EQ(answer.payload, "\"1.3.1 (58)\"");
  EXPECT_TRUE(updates_->visible());
  EXPECT_EQ(layouts_, std::vector<bool>{true});
}

TEST_F(UpdateCommands, CheckAnswersNullWithoutARequestForOtherCallersAndTestBuilds) {
  struct Case {
    std::string label;
    bool production;
  };
  // The empty label is refused like any other caller that is not "shell", and a test build is
  // refused even for "shell".
  const Case cases[] = {{"server", true}, {"computer", true}, {"", true}, {"shell", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + (c.production ? " production" : " test build"));
    ScriptedCheck script{{offer("9.9.9 (1)", "https://selvan.ru/x")}};
    auto answer = check(c.label, c.production, script.fn());
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.payload, "null");
    EXPECT_EQ(script.calls->load(), 0);
    EXPECT_FALSE(updates_->visible());
  }
  EXPECT_TRUE(layouts_.empty());
  // With nothing stored, opening rejects.
  EXPECT_EQ(open("shell", [](const std::string&) { return true; }).payload, updates::kOpenFailed);
}

TEST_F(UpdateCommands, LaterChecksKeepOrReplaceTheStoredOffer) {
  ScriptedCheck script{{offer("1.3.2 (3)", "https://selvan.ru/first.dmg"), std::nullopt,
                        offer("1.3.3 (4)", "https://selvan.ru/second.dmg")}};
  EXPECT_EQ(check("shell", true, script.fn()).payload, "\"1.3.2 (3)\"");
  EXPECT_EQ(check("shell", true, script.fn()).payload, "null");  // nothing found: the first stays
  std::string opened;
  auto remember = [&opened](const std::string& address) {
    opened = address;
    return true;
  };
  EXPECT_TRUE(open("shell", remember).ok);
  EXPECT_EQ(opened, "https://selvan.ru/first.dmg");
  EXPECT_EQ(check("shell", true, script.fn()).payload, "\"1.3.3 (4)\"");
  EXPECT_TRUE(open("shell", remember).ok);
  EXPECT_EQ(opened, "https://selvan.ru/second.dmg");
  EXPECT_EQ(layouts_, (std::vector<bool>{true, true}));  // no layout when nothing was stored
}

TEST_F(UpdateCommands, FailedCheckTaskAnswersNullAndKeepsTheOffer) {
  ScriptedCheck first{{offer("1.3.2 (3)", "https://selvan.ru/first.dmg")}};
  ASSERT_EQ(check("shell", true, first.fn()).payload, "\"1.3.2 (3)\"");
  ScriptedCheck failing;
  failing.throws = true;
  // The thrown error does not reach the page: the answer is still ok, with null, and the earlier
  // offer stays visible.
  auto answer = check("shell", true, failing.fn());
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.payload, "null");
  EXPECT_TRUE(updates_->visible());
}

TEST_F(UpdateCommands, PoisonedStateHoldsNoOffer) {
  // After poisoning, visible reports no offer, check cannot store one, and open fails; dismiss
  // still answers ok with null.
  poison(*updates_);
  EXPECT_FALSE(updates_->visible());
  ScriptedCheck script{{offer("1.3.2 (3)", "https://selvan.ru/a.dmg")}};
  EXPECT_EQ(check("shell", true, script.fn()).payload, "null");
  EXPECT_EQ(open("shell", [](const std::string&) { return true; }).payload, updates::kOpenFailed);
  auto dismissed = dismiss("shell");
  EXPECT_TRUE(dismissed.ok);
  EXPECT_EQ(dismissed.payload, "null");
}

TEST_F(UpdateCommands, OpenHandsOverTheAddressAndKeepsTheOffer) {
  ScriptedCheck script{{offer("1.3.2 (3)", "https://selvan.ru/desktop/mac/Selvan-1.3.2-build3-arm64.dmg")}};
  ASSERT_TRUE(check("shell", true, script.fn()).ok);
  layouts_.clear();
  int opened = 0;
  auto opener = [&opened](const std::string& address) {
    EXPECT_EQ(address, "https://selvan.ru/desktop/mac/Selvan-1.3.2-build3-arm64.dmg");
    ++opened;
    return true;
  };
  for (int i = 0; i < 2; ++i) {
    auto answer = open("shell", opener);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.payload, "null");
  }
  EXPECT_EQ(opened, 2);
  EXPECT_TRUE(updates_->visible());
  EXPECT_TRUE(layouts_.empty());  // opening does not move the panes

  // An opener that returns false makes the answer not ok, with kOpenFailed as the payload.
  auto failed = open("shell", [](const std::string&) { return false; });
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.payload, updates::kOpenFailed);
  // Another caller is refused without the opener being called, which is why opened stays at 2.
  auto other = open("server", opener);
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.payload, updates::kOpenFailed);
  EXPECT_EQ(opened, 2);
  EXPECT_TRUE(updates_->visible());
}

TEST_F(UpdateCommands, DismissClearsLaysOutAndThenOpeningRejects) {
  ScriptedCheck script{{offer("1.3.2 (3)", "https://selvan.ru/a.dmg")}};
  ASSERT_TRUE(check("shell", true, script.fn()).ok);
  layouts_.clear();

  // Dismiss calls from callers other than "shell" answer null but change nothing.
  EXPECT_EQ(dismiss("computer").payload, "null");  // another caller: nothing happens
  EXPECT_TRUE(updates_->visible());
  EXPECT_TRUE(layouts_.empty());

  EXPECT_EQ(dismiss("shell").payload, "null");
  EXPECT_FALSE(updates_->visible());
  EXPECT_EQ(dismiss("shell").payload, "null");  // nothing stored is no error, and still lays out
  EXPECT_EQ(layouts_, (std::vector<bool>{false, false}));

  auto answer = open("shell", [](const std::string&) { return true; });
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.payload, updates::kOpenFailed);
}
