#include "platform/gtk/proxy.h"

#include <gio/gio.h>

#include <algorithm>
#include <iterator>
#include <string_view>

namespace platform::gtk {

namespace {

// This machine in every spelling WebKit keeps after reading an address: it writes "127.1",
// "0x7f.1", "2130706433" as 127.0.0.1, "[0:0:0:0:0:0:0:1]" as [::1] and names in lower case, but
// keeps a name's final dot and an IPv4 address mapped into IPv6 ([::ffff:7f00:1]). The resolver
// matches a range only against addresses of its own family and compares a name with its final
// dot, so each of those needs an entry of its own. The unspecified addresses (:: and the mapped
// 0.0.0.0; WebKit refuses 0.0.0.0 itself) connect to this machine's loopback too.
// Listed before any host the user names: WebKit's custom settings become a GSimpleProxyResolver,
// which stops reading names at one that is empty as a host ("." or "*." or ":1"); addresses and
// ranges are read apart and never stop it.
constexpr const char* kLoopback[] = {"localhost", "*.localhost",          "localhost.", "127.0.0.0/8",
                                     "::1",       "::ffff:127.0.0.0/104", "::",         "::ffff:0.0.0.0"};

constexpr std::string_view kDirect = "direct://";

// A plan that sends everything direct, with loopback at the head of the hosts.
ProxyPlan loopback_first() {
  ProxyPlan plan;
  plan.direct.assign(std::begin(kLoopback), std::end(kLoopback));
  return plan;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// libproxy reads the lower-case variable when it is set at all, even empty, and the upper case
// only when it is not.
const char* variable(const char* lower, const char* upper) {
  const char* value = g_getenv(lower);
  return value != nullptr ? value : g_getenv(upper);
}

// libproxy's values for automatic configuration ("wpad://", "pac+http://host/proxy.pac", either
// case), which it follows only with a PAC runner, and Debian installs none: GIO goes direct.
bool automatic(const std::string& address) {
  gchar* scheme = g_uri_parse_scheme(address.c_str());
  const bool pac =
      scheme != nullptr && (g_ascii_strcasecmp(scheme, "wpad") == 0 || g_ascii_strncasecmp(scheme, "pac+", 4) == 0);
  g_free(scheme);
  return pac;
}

// A variable's value as a proxy address. Where libproxy finds no address GIO goes direct.
// "proxy:3128" GIO passes on as it stands, which no connection can use; it is read as an HTTP
// proxy, as curl reads it.
std::string proxy_address(std::string_view value) {
  const std::string text(value);
  if (text.find("://") != std::string::npos) {
    return g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr) && !automatic(text) ? text : std::string(kDirect);
  }
  const std::string http = "http://" + text;
  gchar* host = nullptr;
  gint port = -1;
  const bool parsed = g_uri_split_network(http.c_str(), G_URI_FLAGS_NONE, nullptr, &host, &port, nullptr);
  const bool usable = parsed && host != nullptr && *host != '\0' && port > 0;
  g_free(host);
  return usable ? http : std::string(kDirect);
}

// One no_proxy entry as libproxy matches it, in the form GSimpleProxyResolver reads; nullopt for
// an entry libproxy never matches (or one these settings cannot say), so that nothing empty as a
// host reaches the list. Two forms widen: a name ("example.com") takes its subdomains too, and
// ".example.com" or "*.example.com" the name itself; GSimpleProxyResolver has no narrower form.
std::optional<std::string> ignored_host(std::string_view item) {
  // One blank side is trimmed; an entry with blanks on both sides libproxy never matches.
  const bool leading = !item.empty() && blank(item.front());
  const bool trailing = !item.empty() && blank(item.back());
  if (leading && trailing) return std::nullopt;
  while (!item.empty() && blank(item.front())) item.remove_prefix(1);
  while (!item.empty() && blank(item.back())) item.remove_suffix(1);
  // Names are compared as the address writes them, always in lower case; "<local>" (names
  // without a dot) has no form in these settings.
  if (item.empty() || std::any_of(item.begin(), item.end(), [](char c) { return blank(c) || g_ascii_isupper(c); }) ||
      item == "<local>") {
    return std::nullopt;
  }
  // IPv6 only in brackets, without a port or a prefix length.
  if (item.front() == '[') {
    if (item.back() != ']') return std::nullopt;
    const std::string address(item.substr(1, item.size() - 2));
    return g_hostname_is_ip_address(address.c_str()) ? std::optional(address) : std::nullopt;
  }
  if (std::count(item.begin(), item.end(), ':') > 1) return std::nullopt;
  std::string host(item.substr(0, item.find(':')));
  if (host.empty()) return std::nullopt;
  std::string port;
  if (const auto colon = item.find(':'); colon != std::string_view::npos) {
    // The port's leading digits, as sscanf reads them; port 0 means any, and one no address
    // can have matches none.
    const std::string digits(item.substr(colon + 1, item.find_first_not_of("0123456789", colon + 1) - colon - 1));
    if (digits.empty()) return std::nullopt;
    const auto number = g_ascii_strtoull(digits.c_str(), nullptr, 10);
    if (number > 65535) return std::nullopt;
    if (number != 0) port = std::to_string(number);
  }
  if (host.find('/') != std::string::npos) {
    // An address range, matched whatever the port.
    GInetAddressMask* mask = g_inet_address_mask_new_from_string(host.c_str(), nullptr);
    if (mask == nullptr) return std::nullopt;
    g_object_unref(mask);
    return host;
  }
  if (host.front() == '*') {
    host.erase(0, 1);
    // "*example.com" ends with the name; "*.example.com" is ".example.com".
    if (!host.empty() && host.front() == '.') host.insert(0, "*");
  }
  if (host.empty() || host == "." || host == "*.") return std::nullopt;
  return port.empty() ? host : host + ":" + port;
}

// The proxy variables as GIO's libproxy resolver reads them: https_proxy for https, http_proxy
// for https when there is none and for everything else; all_proxy not at all.
ProxyPlan plan_from_environment() {
  ProxyPlan plan = loopback_first();
  const char* http = variable("http_proxy", "HTTP_PROXY");
  const char* https = variable("https_proxy", "HTTPS_PROXY");
  if (http != nullptr) {
    if (std::string address = proxy_address(http); address != kDirect) plan.default_proxy = std::move(address);
  }
  if (https != nullptr) plan.by_scheme.emplace_back("https", proxy_address(https));
  const char* none = variable("no_proxy", "NO_PROXY");
  if (none == nullptr) return plan;
  std::string_view list(none);
  // A leading "-" makes libproxy send only the listed hosts through the proxy, which these
  // settings cannot say; everything goes direct instead.
  if (!list.empty() && list.front() == '-') return loopback_first();
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (auto host = ignored_host(list.substr(0, comma))) plan.direct.push_back(std::move(*host));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return plan;
}

std::string settings_string(GSettings* settings, const char* key) {
  gchar* value = g_settings_get_string(settings, key);
  std::string text = value != nullptr ? value : "";
  g_free(value);
  return text;
}

// The address glib-networking makes of one scheme's host and port, or nothing without a host.
// With authentication the user name and password always go as "user:password@", either empty.
std::optional<std::string> desktop_proxy(GSettings* proxy, const char* scheme, const char* prefix,
                                         bool with_password = false) {
  GSettings* child = g_settings_get_child(proxy, scheme);
  std::optional<std::string> address;
  if (const std::string host = settings_string(child, "host"); !host.empty()) {
    std::string user;
    if (with_password && g_settings_get_boolean(child, "use-authentication")) {
      const auto escaped = [&](const char* key) {
        gchar* text = g_uri_escape_string(settings_string(child, key).c_str(), nullptr, TRUE);
        std::string copy = text;
        g_free(text);
        return copy;
      };
      user = escaped("authentication-user") + ":" + escaped("authentication-password") + "@";
    }
    address = prefix + user + host + ":" + std::to_string(g_settings_get_int(child, "port"));
  }
  g_object_unref(child);
  return address;
}

// An address glib-networking uses. One that is no URI (a bare IPv6 host: "http://2001:db8::5:3128")
// it drops with a warning, as if that host were unset; yet https with a host of its own so
// dropped does not follow the http proxy.
std::optional<std::string> usable(const std::optional<std::string>& address) {
  if (!address || !g_uri_is_valid(address->c_str(), G_URI_FLAGS_NONE, nullptr)) return std::nullopt;
  return address;
}

// GNOME's proxy settings as glib-networking's GNOME resolver reads them. Its ignored hosts go to
// the same GSimpleProxyResolver there, so they follow loopback as they stand.
std::optional<ProxyPlan> plan_from_desktop() {
  GSettings* proxy = g_settings_new("org.gnome.system.proxy");
  const std::string mode = settings_string(proxy, "mode");
  std::optional<ProxyPlan> plan;
  if (mode != "auto") plan = loopback_first();
  if (mode == "manual") {
    const auto http = usable(desktop_proxy(proxy, "http", "http://", true));
    const auto https = desktop_proxy(proxy, "https", "http://");
    if (http) {
      plan->by_scheme.emplace_back("http", *http);
      if (g_settings_get_boolean(proxy, "use-same-proxy")) plan->default_proxy = http;
    }
    if (const auto secure = https ? usable(https) : http) plan->by_scheme.emplace_back("https", *secure);
    if (auto socks = usable(desktop_proxy(proxy, "socks", "socks://"))) plan->default_proxy = std::move(socks);
    gchar** ignore = g_settings_get_strv(proxy, "ignore-hosts");
    for (gchar** it = ignore; it != nullptr && *it != nullptr; ++it) plan->direct.emplace_back(*it);
    g_strfreev(ignore);
  }
  g_object_unref(proxy);
  return plan;
}

// Whether GSettings has GNOME's proxy schema. Without it GIO cannot be asked for its default
// resolver: making GNOME's resolver to see whether it applies aborts the process.
bool desktop_schema_installed() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
  if (schema == nullptr) return false;
  g_settings_schema_unref(schema);
  return true;
}

}  // namespace

std::optional<ProxyPlan> proxy_plan() {
  if (!desktop_schema_installed()) return plan_from_environment();
  // GIO's choice among its resolvers (XDG_CURRENT_DESKTOP, GIO_USE_PROXY_RESOLVER, the modules
  // installed) is WebKit's too: its network process inherits this environment.
  const std::string_view resolver = G_OBJECT_TYPE_NAME(g_proxy_resolver_get_default());
  if (resolver == "GProxyResolverGnome") return plan_from_desktop();
  if (resolver == "GDummyProxyResolver") return loopback_first();
  return plan_from_environment();
}

void set_proxy_plan(WebKitWebsiteDataManager* manager) {
  const auto plan = proxy_plan();
  if (!plan) return;
  if (!plan->default_proxy && plan->by_scheme.empty()) {
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    return;
  }
  std::vector<const char*> direct;
  for (const std::string& host : plan->direct) direct.push_back(host.c_str());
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
