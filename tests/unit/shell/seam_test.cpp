// The parts of the window-shell seam that hold logic of their own: the page-call responder, the
// bounds and refusal texts of a page call, the main-frame gate and the menu model with the default
// menu.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/shell/page_call_limits.h"
#include "platform/shell/shell.h"

namespace {

using namespace platform::shell;

// Counts every delivery rather than only the last, so a second answer reaching the callback shows
// up as a count above one.
struct Answer {
  int count = 0;
  bool ok = false;
  std::string payload;
};

// The callback holds `answer` by reference, so the Answer must outlive the Responder and anything
// it is moved into.
Responder responder_into(Answer& answer, const std::string& command = "desktop_status") {
  return Responder(command, [&answer](bool ok, std::string payload) {
    ++answer.count;
    answer.ok = ok;
    answer.payload = std::move(payload);
  });
}

// The first answer wins: the later reject and resolve never reach the callback. The count is
// checked after the scope ends, so destroying an answered responder adds no delivery either.
TEST(Responder, AnswersExactlyOnceWhateverComesLater) {
  Answer a;
  {
    Responder r = responder_into(a);
    r.resolve("{\"x\":1}");
    r.reject("late");
    r.resolve("null");
    EXPECT_TRUE(r.answered());
  }
  EXPECT_EQ(a.count, 1);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.payload, "{\"x\":1}");
}

// An unanswered responder delivers exactly one rejection when it is destroyed, and that
// rejection's payload contains the command name.
TEST(Responder, DroppedUnansweredRejectsNamingTheCommand) {
  Answer a;
  { Responder r = responder_into(a, "desktop_sign_in"); }
  EXPECT_EQ(a.count, 1);
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.payload.find("desktop_sign_in"), std::string::npos);
}

// After the move, r1 reports itself answered, so its destruction delivers nothing. Assigning a new
// responder over the pending "one" rejects "one" at once: first.count is already 1 before anything
// resolves.
TEST(Responder, MovingHandsOverTheAnswerAndAssigningOverAPendingOneRejectsIt) {
  Answer first;
  Answer second;
  Responder r1 = responder_into(first, "one");
  Responder moved = std::move(r1);
  EXPECT_TRUE(r1.answered());  // NOLINT(bugprone-use-after-move): the moved-from one is empty
  moved = responder_into(second, "two");
  EXPECT_EQ(first.count, 1);
  EXPECT_FALSE(first.ok);
  moved.resolve("true");
  EXPECT_EQ(second.count, 1);
  EXPECT_TRUE(second.ok);
}

// Each round four threads share one responder through shared_ptr; two resolve and two reject.
// Whichever thread drops the last reference destroys it. Exactly 50 deliveries over 50 rounds
// means neither the race nor the destruction adds a second answer. `delivered` is atomic because
// the callback may run on any of the threads.
TEST(Responder, RacingAnswersFromThreadsDeliverOne) {
  std::atomic<int> delivered{0};
  for (int round = 0; round < 50; ++round) {
    auto r = std::make_shared<Responder>("x", [&](bool, std::string) { ++delivered; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // Odd t resolves and even t rejects, so threads 1 and 3 resolve while 0 and 2 reject.
      threads.emplace_back([r, t] { t % 2 ? r->resolve("1") : r->reject("no"); });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(delivered.load(), 50);
}

TEST(MainFrameGate, PassesAddressesUnderAPrefixButNotStoppedOnesAndAboutAlways) {
  const MainFrameGate gate{{"http://127.0.0.1:4321/", "blob:http://127.0.0.1:4321/"},
                           {"http://127.0.0.1:4321/__stop"}};
  struct Case {
    const char* address;
    bool passes;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4321/", true},          {"http://127.0.0.1:4321/a?b#c", true},
      {"blob:http://127.0.0.1:4321/0b5a", true}, {"about:blank", true},
      {"about:srcdoc", true},                    {"http://127.0.0.1:4321/__stop", false},
      {"http://127.0.0.1:4321/__stop?x", true},  {"http://127.0.0.1:43210/", false},
      {"http://127.0.0.1:4321", false},          {"http://localhost:4321/", false},
      {"HTTP://127.0.0.1:4321/", false},         {"data:text/html,x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gate.passes(c.address), c.passes) << c.address;
  // A default-constructed gate has no prefixes and lets this address through no more than any
  // other.
  EXPECT_FALSE(MainFrameGate{}.passes("http://127.0.0.1:4321/"));
}

// Only checks that each text contains the command name and its phrase; the exact wording is pinned
// in the next test.
TEST(ShellTexts, RefusalAndNotFoundNameTheCommand) {
  EXPECT_NE(refusal_text("desktop_sync_appearance").find("desktop_sync_appearance"), std::string::npos);
  EXPECT_NE(refusal_text("desktop_sync_appearance").find("not allowed"), std::string::npos);
  EXPECT_NE(not_found_text("desktop_fly").find("desktop_fly"), std::string::npos);
  EXPECT_NE(not_found_text("desktop_fly").find("not found"), std::string::npos);
}

// A name of exactly SELVAN_COMMAND_NAME_LIMIT bytes is repeated in the refusal. One byte more
// yields the fixed overlong text with nothing of the name. The 100u << 20 case is 104857600 bytes.
TEST(ShellTexts, ARefusalRepeatsTheNameUpToItsBoundAndNothingOfALongerOne) {
  const std::string at_bound(SELVAN_COMMAND_NAME_LIMIT, 'n');
  const std::string overlong = "Command with an overlong name not allowed for this page";
  const auto repeated = [](std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
  };
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"desktop_status", "Command desktop_status not allowed for this page"},
      {"desktop_sync_appearance", "Command desktop_sync_appearance not allowed for this page"},
      {"window:close", "Command window:close not allowed for this page"},
      {"", "Command  not allowed for this page"},
      {"команда", "Command команда not allowed for this page"},
      {at_bound, "Command " + at_bound + " not allowed for this page"},
      {at_bound + "n", overlong},
      // The bound counts bytes: 129 two-byte letters are 258 bytes.
      {repeated("я", 129), overlong},
      {std::string(100u << 20, 'x'), overlong},
  };
  for (const auto& c : cases) {
    // The trace shows at most the first 40 bytes of the name, so the 100 MiB case does not flood
    // the output.
    SCOPED_TRACE(c.name.substr(0, 40));
    EXPECT_EQ(refusal_text(c.name), c.text);
  }
}

// Each size passes at its limit and fails one byte above it, each bound tested alone. shell_page
// is 29 bytes, the length of the shell page's own address.
TEST(PageCallLimits, ACallFitsUpToEachBoundInclusive) {
  struct Case {
    std::size_t name_bytes;
    std::size_t args_bytes;
    std::size_t address_bytes;
    bool fits;
  };
  const std::size_t shell_page = std::string_view("selvan://localhost/index.html").size();
  const Case cases[] = {
      {25, 311, shell_page, true},  // the shell page's largest call
      {0, 0, 0, true},
      {SELVAN_COMMAND_NAME_LIMIT, SELVAN_COMMAND_ARGS_LIMIT, SELVAN_CALLER_ADDRESS_LIMIT, true},
      {SELVAN_COMMAND_NAME_LIMIT + 1, 2, shell_page, false},
      {25, SELVAN_COMMAND_ARGS_LIMIT + 1, shell_page, false},
      {25, 2, SELVAN_CALLER_ADDRESS_LIMIT + 1, false},
      {100u << 20, 2, shell_page, false},
      {25, 100u << 20, shell_page, false},
      {25, 2, 100u << 20, false},
  };
  for (const auto& c : cases) {
    // The function returns a C integer, so nonzero is read as fitting.
    EXPECT_EQ(selvan_page_call_fits(c.name_bytes, c.args_bytes, c.address_bytes) != 0, c.fits)
        << c.name_bytes << " " << c.args_bytes << " " << c.address_bytes;
  }
}

// As these cases show, the bytes are whole only when `units` equals their UTF-16 length: one unit
// for я or €, two for a four-byte sequence. An embedded NUL also makes them not whole, even when
// the count matches.
TEST(PageCallLimits, TheUnitsOfATextAreCountedFromItsBytes) {
  struct Case {
    std::string bytes;
    size_t units;
    bool whole;
  };
  const Case cases[] = {
      {"", 0, true},
      {"abc", 3, true},
      {"abc", 4, false},  // a unit the conversion did not give
      {"abc", 2, false},
      {"\xd1\x8f", 1, true},            // я
      {"\xe2\x82\xac", 1, true},        // €
      {"\xf0\x9f\x98\x80", 2, true},    // a pair
      {"\xf0\x9f\x98\x80", 1, false},
      {std::string("a\0b", 3), 3, false},
  };
  for (const auto& c : cases) {
    // The size is passed explicitly so the embedded NUL case reaches the function with all three
    // bytes.
    EXPECT_EQ(selvan_text_converted_whole(c.bytes.data(), c.bytes.size(), c.units) != 0, c.whole)
        << c.bytes.size() << " bytes, " << c.units << " units";
  }
}

// The default menu has six submenus, and the application name appears in the first one's title and
// items. Every child is either a separator or a predefined item carrying an action; Help has no
// children.
TEST(DefaultMenu, IsTheStandardApplicationMenu) {
  const auto nodes = default_menu_nodes("Сельван");
  struct Expected {
    std::string title;
    std::vector<std::string> items;  // "-" for a separator
  };
  const std::vector<Expected> expected = {
      {"Сельван", {"About Сельван", "-", "Services", "-", "Hide Сельван", "Hide Others", "Show All", "-", "Quit Сельван"}},
      {"File", {"Close Window"}},
      {"Edit", {"Undo", "Redo", "-", "Cut", "Copy", "Paste", "Select All"}},
      {"View", {"Enter Full Screen"}},
      {"Window", {"Minimize", "Zoom", "-", "Close Window"}},
      {"Help", {}},
  };
  // An ASSERT rather than an EXPECT, so the loop below never indexes `expected` past its end.
  ASSERT_EQ(nodes.size(), expected.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(expected[i].title);
    EXPECT_EQ(nodes[i].kind, MenuNode::Kind::Submenu);
    EXPECT_EQ(nodes[i].text, expected[i].title);
    std::vector<std::string> items;
    for (const auto& child : nodes[i].children) {
      if (child.kind == MenuNode::Kind::Separator) {
        items.push_back("-");
      } else {
        EXPECT_EQ(child.kind, MenuNode::Kind::Predefined);
        EXPECT_TRUE(child.action.has_value()) << child.text;
        items.push_back(child.text);
      }
    }
    EXPECT_EQ(items, expected[i].items);
  }
}

// items(nullopt) lists the top level, and items(2) lists Edit's children, where the separator at
// index 2 is reported as Other. A path with no child relabels the submenu itself. Relabelling
// Edit's child 3 (Cut) changes only its text.
TEST(MenuModel, ListsReadsAndRelabelsInPlace) {
  MenuModel menu(default_menu_nodes("Сельван"));
  auto top = menu.items(std::nullopt);
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->size(), 6u);
  EXPECT_EQ(top->front(), MenuItemKind::Submenu);
  auto edit = menu.items(2);
  ASSERT_TRUE(edit.ok());
  EXPECT_EQ((*edit)[2], MenuItemKind::Other);  // the separator
  ASSERT_TRUE(menu.set_text(MenuPath{2, std::nullopt}, "Правка").ok());
  ASSERT_TRUE(menu.set_text(MenuPath{2, 3}, "Вырезать").ok());
  EXPECT_EQ(menu.text(MenuPath{2, std::nullopt}).value(), "Правка");
  EXPECT_EQ(menu.nodes()[2].children[3].text, "Вырезать");
  EXPECT_EQ(menu.nodes()[2].children[3].action, PredefinedAction::Cut);  // the action stays
}

// 99 is past the top level and {0, 99} past a submenu's children. {2, 2} is Edit's separator,
// which has no text, and {5, 0} asks for a child of Help, which has none. Each path fails for both
// read and write, and the separator is left in place.
TEST(MenuModel, OutOfRangeAndSeparatorsFailWithoutChange) {
  MenuModel menu(default_menu_nodes("Сельван"));
  const MenuPath bad[] = {{99, std::nullopt}, {0, 99}, {2, 2}, {5, 0}};
  for (const auto& path : bad) {
    SCOPED_TRACE(std::to_string(path.top) + "/" + (path.child ? std::to_string(*path.child) : "-"));
    EXPECT_FALSE(menu.text(path).ok());
    EXPECT_FALSE(menu.set_text(path, "x").ok());
  }
  EXPECT_FALSE(menu.items(99).ok());
  EXPECT_EQ(menu.nodes()[2].children[2].kind, MenuNode::Kind::Separator);
}

// The registry is keyed by type. manage returns true only for the first value of a type and keeps
// that first one, so the second Desktop{2} is refused and value stays 1. A type never managed
// gives nullptr.
TEST(StateRegistry, FetchesByTypeAndKeepsTheFirst) {
  struct Desktop {
    int value;
  };
  StateRegistry registry;
  EXPECT_EQ(registry.get<Desktop>(), nullptr);
  EXPECT_TRUE(registry.manage(std::make_shared<Desktop>(Desktop{1})));
  EXPECT_FALSE(registry.manage(std::make_shared<Desktop>(Desktop{2})));
  EXPECT_EQ(registry.get<Desktop>()->value, 1);
  EXPECT_EQ(registry.get<int>(), nullptr);
}

}  // namespace
