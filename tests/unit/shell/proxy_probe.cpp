// For each address on the command line, what GIO's default proxy resolver answers and what the
// web views' proxy plan answers, under this process's environment and desktop settings. The plan
// is turned into a resolver the way WebKit turns its custom settings into one: a
// GSimpleProxyResolver with the default proxy, the ignored hosts and a proxy per scheme.
//
// Output: one line per address, "<address>\t<GIO's answers>\t<the plan's answers>", answers
// separated by spaces. With "--plan-only" first, GIO is not asked and its column is empty.
#include <gio/gio.h>

#include <cstdio>
#include <string>

#include "platform/gtk/proxy.h"

namespace {

std::string answers(GProxyResolver* resolver, const char* address) {
  GError* error = nullptr;
  gchar** proxies = g_proxy_resolver_lookup(resolver, address, nullptr, &error);
  if (proxies == nullptr) {
    std::string failed = std::string("error:") + error->message;
    g_error_free(error);
    return failed;
  }
  std::string joined;
  for (gchar** it = proxies; *it != nullptr; ++it) joined += (joined.empty() ? "" : " ") + std::string(*it);
  g_strfreev(proxies);
  return joined;
}

// The resolver WebKit's network process uses for the plan: custom settings become a
// GSimpleProxyResolver, and an empty plan WebKit's no-proxy mode (the same answers); without a
// plan, GIO's default.
GProxyResolver* plan_resolver() {
  const auto plan = platform::gtk::proxy_plan();
  if (!plan) return G_PROXY_RESOLVER(g_object_ref(g_proxy_resolver_get_default()));
  std::vector<const char*> direct;
  for (const std::string& host : plan->direct) direct.push_back(host.c_str());
  direct.push_back(nullptr);
  GProxyResolver* resolver =
      g_simple_proxy_resolver_new(plan->default_proxy ? plan->default_proxy->c_str() : nullptr,
                                  const_cast<gchar**>(direct.data()));
  for (const auto& [scheme, address] : plan->by_scheme) {
    g_simple_proxy_resolver_set_uri_proxy(G_SIMPLE_PROXY_RESOLVER(resolver), scheme.c_str(), address.c_str());
  }
  return resolver;
}

}  // namespace

// libproxy keeps the address of a "pac+" value it has no runner for; the probe needs only GIO's
// answer there, while the sanitizer build still reports every leak of the plan's own.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier): the sanitizer's hook
  return "leak:libproxy.so\n";
}

int main(int argc, char** argv) {
  const bool plan_only = argc > 1 && std::string(argv[1]) == "--plan-only";
  GProxyResolver* plan = plan_resolver();
  for (int i = plan_only ? 2 : 1; i < argc; ++i) {
    const std::string gio = plan_only ? "" : answers(g_proxy_resolver_get_default(), argv[i]);
    std::printf("%s\t%s\t%s\n", argv[i], gio.c_str(), answers(plan, argv[i]).c_str());
  }
  g_object_unref(plan);
  return 0;
}
