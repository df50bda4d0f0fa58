// The web views' proxy: loopback addresses always direct, remote ones as the user's settings say.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::gtk {

// A proxy configuration for WebKit's custom mode: a default proxy, one per scheme, and the
// hosts that go direct.
struct ProxyPlan {
  std::optional<std::string> default_proxy;
  std::vector<std::pair<std::string, std::string>> by_scheme;  // scheme, proxy address
  std::vector<std::string> direct;
};

// The plan from the environment (http_proxy, https_proxy, all_proxy, no_proxy, lower case first
// as curl reads them); nullopt when it names no proxy.
std::optional<ProxyPlan> proxy_plan_from_environment();

// Sets the data manager's proxy: the environment's, else the desktop's manual settings, each with
// loopback added to the hosts that go direct. Other settings (none, automatic) stay WebKit's.
void keep_loopback_direct(WebKitWebsiteDataManager* manager);

}  // namespace platform::gtk
