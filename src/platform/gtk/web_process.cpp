#include "platform/gtk/web_process.h"

#include <cstdio>
#include <utility>

namespace platform::gtk {

bool ReloadLimit::allow(long long now) {
  while (!loads_.empty() && now - loads_.front() >= kSpan) loads_.pop_front();
  if (loads_.size() >= kMost) return false;
  loads_.push_back(now);
  return true;
}

namespace {

struct Watch {
  std::string label;
  std::function<std::string()> address;
  ReloadLimit limit;
};

const char* why(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded the memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "ended on request";
  }
  return "ended";
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  // An end asked for through the API is its caller's to follow up; nothing in this program asks.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    std::fprintf(stderr, "selvan: the web process of the view \"%s\" %s\n", watch->label.c_str(), why(reason));
    return;
  }
  if (!watch->limit.allow(g_get_monotonic_time())) {
    std::fprintf(stderr,
                 "selvan: the web process of the view \"%s\" %s; the view was loaded again %zu times within %lld s, "
                 "so it is left as it is\n",
                 watch->label.c_str(), why(reason), ReloadLimit::kMost, ReloadLimit::kSpan / 1'000'000);
    return;
  }
  std::fprintf(stderr, "selvan: the web process of the view \"%s\" %s; loading the view again\n",
               watch->label.c_str(), why(reason));
  // A load into a view without a web process starts a new one; the web-process extension comes
  // with it, so the page interface is there again. The view keeps its zoom, and the cookies live
  // in the network process, which this end did not touch.
  const std::string address = watch->address();
  webkit_web_view_load_uri(view, address.c_str());
}

}  // namespace

void load_again_when_web_process_ends(WebKitWebView* view, std::string label,
                                      std::function<std::string()> address) {
  auto* watch = new Watch{std::move(label), std::move(address), {}};
  g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), watch,
                        [](gpointer data, GClosure*) { delete static_cast<Watch*>(data); }, GConnectFlags{});
}

}  // namespace platform::gtk
