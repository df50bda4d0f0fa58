// The web views' proxy: remote addresses go where GIO's default proxy resolver sends them, as in
// every other GTK application on the desktop; loopback addresses always go direct.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::gtk {

// A proxy configuration in the terms of WebKit's custom settings: a default proxy, one per scheme
// ("direct://" where that scheme goes direct), and the hosts that go direct, loopback first. No
// proxy at all means everything goes direct.
struct ProxyPlan {
  std::optional<std::string> default_proxy;
  std::vector<std::pair<std::string, std::string>> by_scheme;  // scheme, proxy address
  std::vector<std::string> direct;
};

// The plan that agrees with the resolver GIO picked for this process: GNOME's settings on a
// desktop that names GNOME, else the proxy variables as libproxy reads them. nullopt for the
// desktop's automatic configuration (a PAC script), which custom settings cannot express.
std::optional<ProxyPlan> proxy_plan();

// Gives the data manager the plan's proxy settings, or leaves WebKit asking GIO itself where
// there is no plan.
void set_proxy_plan(WebKitWebsiteDataManager* manager);

}  // namespace platform::gtk
