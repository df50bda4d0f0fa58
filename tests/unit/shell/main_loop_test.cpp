// The main-thread bridge of the GTK shell on a plain GLib main context (no display): posted work
// runs in order, workers await the main thread, and an ended loop fails waiters instead of
// leaving them hanging.
#include <gtest/gtest.h>
#include <glib.h>

#include <thread>
#include <vector>

#include "platform/gtk/main_loop.h"

namespace {

using platform::gtk::MainLoop;
using platform::shell::ShellResult;

// One test process, one MainLoop: the cases run in this order within one test.
TEST(MainLoop, OrdersPostsServesWorkersAndFailsWaitersOnceEnded) {
  MainLoop& loop = MainLoop::instance();
  loop.bind_to_current_thread();
  GMainLoop* glib = g_main_loop_new(nullptr, FALSE);

  // Posted work runs later and in the order posted, also when posted on the main thread.
  std::vector<int> order;
  for (int i = 0; i < 20; ++i) {
    loop.post([&order, i] { order.push_back(i); });
  }
  EXPECT_TRUE(order.empty());
  loop.post([glib] { g_main_loop_quit(glib); });
  g_main_loop_run(glib);
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);

  // Awaited work from workers runs on the main thread and hands back its result.
  const auto main_id = std::this_thread::get_id();
  std::vector<std::thread> workers;
  std::atomic<int> done{0};
  std::atomic<int> on_main{0};
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      auto r = loop.call<int>([&, w]() -> ShellResult<int> {
        if (std::this_thread::get_id() == main_id) ++on_main;
        return w * 10;
      });
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(r.value(), w * 10);
      if (++done == 4) loop.post([glib] { g_main_loop_quit(glib); });
    });
  }
  g_main_loop_run(glib);
  for (auto& t : workers) t.join();
  EXPECT_EQ(on_main.load(), 4);

  // On the main thread an awaited operation with a later completion iterates the loop until it
  // completes, without deadlocking.
  auto later = loop.await<int>([&](std::function<void(ShellResult<int>)> finish) {
    loop.post([finish] { finish(7); });
  });
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later.value(), 7);

  // Once the loop has ended, a worker's awaited call fails at once and posts are dropped.
  loop.end();
  std::thread late([&] {
    auto r = loop.call<int>([]() -> ShellResult<int> { return 1; });
    EXPECT_FALSE(r.ok());
  });
  late.join();
  bool ran = false;
  loop.post([&ran] { ran = true; });
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(ran);
  g_main_loop_unref(glib);
}

}  // namespace
