#include "platform/gtk/proxy.h"

#include <gio/gio.h>

#include <initializer_list>
#include <string_view>

namespace platform::gtk {

namespace {

// Loopback by name and by address: 127.0.0.0/8 and ::1 as GLib's simple resolver reads them.
constexpr const char* kLoopback[] = {"localhost", "*.localhost", "127.0.0.0/8", "::1"};

// The first of the names the environment gives a value.
std::optional<std::string> variable(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = g_getenv(name);
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return std::nullopt;
}

// "proxy:3128" means an HTTP proxy, as curl and libproxy read it.
std::string proxy_address(std::string value) {
  return value.find("://") == std::string::npos ? "http://" + value : value;
}

std::vector<std::string> split_hosts(std::string_view list) {
  std::vector<std::string> hosts;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty()) continue;
    // ".example.com" means the domain and every host below it.
    if (item.front() == '.') {
      hosts.emplace_back(item.substr(1));
      hosts.push_back("*" + std::string(item));
    } else {
      hosts.emplace_back(item);
    }
  }
  return hosts;
}

// The desktop's manual proxy settings, when the desktop has them.
std::optional<ProxyPlan> proxy_plan_from_desktop() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
  if (schema == nullptr) return std::nullopt;
  g_settings_schema_unref(schema);
  GSettings* settings = g_settings_new("org.gnome.system.proxy");
  gchar* mode = g_settings_get_string(settings, "mode");
  std::optional<ProxyPlan> plan;
  if (g_strcmp0(mode, "manual") == 0) {
    plan.emplace();
    for (const char* scheme : {"http", "https", "socks"}) {
      GSettings* child = g_settings_get_child(settings, scheme);
      gchar* host = g_settings_get_string(child, "host");
      const int port = g_settings_get_int(child, "port");
      if (host != nullptr && *host != '\0' && port > 0) {
        const std::string address = std::string(g_strcmp0(scheme, "socks") == 0 ? "socks://" : "http://") + host +
                                    ":" + std::to_string(port);
        if (g_strcmp0(scheme, "socks") == 0) {
          plan->default_proxy = address;
        } else {
          plan->by_scheme.emplace_back(scheme, address);
        }
      }
      g_free(host);
      g_object_unref(child);
    }
    gchar** ignore = g_settings_get_strv(settings, "ignore-hosts");
    for (gchar** it = ignore; it != nullptr && *it != nullptr; ++it) plan->direct.emplace_back(*it);
    g_strfreev(ignore);
  }
  g_free(mode);
  g_object_unref(settings);
  return plan;
}

}  // namespace

std::optional<ProxyPlan> proxy_plan_from_environment() {
  ProxyPlan plan;
  if (auto all = variable({"all_proxy", "ALL_PROXY"})) plan.default_proxy = proxy_address(*all);
  // An upper-case HTTP_PROXY is not read, as curl does not: a CGI program gets it from a
  // request's header.
  if (auto http = variable({"http_proxy"})) plan.by_scheme.emplace_back("http", proxy_address(*http));
  if (auto https = variable({"https_proxy", "HTTPS_PROXY"})) plan.by_scheme.emplace_back("https", proxy_address(*https));
  if (!plan.default_proxy && plan.by_scheme.empty()) return std::nullopt;
  if (auto none = variable({"no_proxy", "NO_PROXY"})) plan.direct = split_hosts(*none);
  return plan;
}

void keep_loopback_direct(WebKitWebsiteDataManager* manager) {
  auto plan = proxy_plan_from_environment();
  if (!plan) plan = proxy_plan_from_desktop();
  if (!plan) return;
  for (const char* host : kLoopback) plan->direct.emplace_back(host);
  std::vector<const char*> direct;
  for (const std::string& host : plan->direct) {
    // "*" in no_proxy: nothing goes through a proxy.
    if (host == "*") {
      webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
      return;
    }
    direct.push_back(host.c_str());
  }
  direct.push_back(nullptr);
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(
      plan->default_proxy ? plan->default_proxy->c_str() : nullptr, direct.data());
  for (const auto& [scheme, address] : plan->by_scheme) {
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, scheme.c_str(), address.c_str());
  }
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
}

}  // namespace platform::gtk
