// What the window shell does when the web process of one of its views ends: the view is loaded
// again, unless its web process keeps ending.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <string>

namespace platform::gtk {

// How often a view is loaded again after its web process ended: at most `most` times within any
// `span` microseconds of the monotonic clock.
//
// A page that takes its web process down as it loads or draws (a GL driver that crashes on it, a
// page that outgrows the memory limit) ends the new process within seconds again; a one-off crash
// does not come back. Three loads within 30 seconds ride out a crash and a second one soon after,
// while a view that dies on every load is left as it is after a few seconds instead of starting a
// web process after another for as long as the application runs.
class ReloadLimit {
 public:
  static constexpr std::size_t kMost = 3;
  static constexpr long long kSpan = 30'000'000;  // 30 s

  // A web process ended at `now`: whether to load the view again. A load that is allowed counts.
  bool allow(long long now);

 private:
  std::deque<long long> loads_;  // when the view was loaded again lately, oldest first
};

// Main thread: from now on, when the web process of `view` ends unexpectedly (WebKitGTK's
// "web-process-terminated", a crash or the memory limit), the view loads `address()` again in a
// new web process, within the limit above. `label` names the view on standard error. The watch
// lives as long as the view.
void load_again_when_web_process_ends(WebKitWebView* view, std::string label,
                                      std::function<std::string()> address);

}  // namespace platform::gtk
