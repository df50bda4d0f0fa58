#include "platform/gtk/main_frame.h"

#include <algorithm>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/gtk/web_view.h"
#include "platform/json/json.h"
#include "platform/shell/page_call_limits.h"

namespace platform::gtk {

namespace {

// A regular expression of the rule-list dialect that matches `text` literally; nothing when no
// address the engine decides can hold it. The dialect takes neither a character beyond ASCII nor
// NUL, and the engine's addresses hold neither (hosts in punycode, the rest percent-encoded), so a
// text with one matches none of them, as passes() passes none. Other control characters are
// characters of the expression like any letter.
std::optional<std::string> literal_pattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (std::string_view(".*+?^$()[]{}|\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string rule(const std::string& pattern, const char* action) {
  return "{\"trigger\":{\"url-filter\":" + platform::json::quote(pattern) +
         ",\"url-filter-is-case-sensitive\":true,\"resource-type\":[\"document\"],\"load-context\":[\"top-frame\"]},"
         "\"action\":{\"type\":\"" + action + "\"}}";
}

bool is_about(std::string_view address) { return address.substr(0, 6) == "about:"; }

}  // namespace

std::string gate_rules(const MainFrameGate& gate) {
  std::string rules = "[" + rule(".*", "block");
  rules += "," + rule("^about:", "ignore-previous-rules");
  for (const std::string& prefix : gate.prefixes) {
    if (auto pattern = literal_pattern(prefix)) rules += "," + rule("^" + *pattern, "ignore-previous-rules");
  }
  for (const std::string& address : gate.stopped) {
    if (auto pattern = literal_pattern(address)) rules += "," + rule("^" + *pattern + "$", "block");
  }
  return rules + "]";
}

void install_gate(WebKitUserContentManager* content, const std::string& store_dir, const std::string& name,
                  const MainFrameGate& gate, std::function<void(bool)> done) {
  const std::string rules = gate_rules(gate);
  // One list a view label, compiled anew each time: a pane made again for another origin replaces
  // the file, and the list already added keeps what it was compiled from.
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(store_dir.c_str());
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  struct Pending {
    WebKitUserContentManager* content;
    std::function<void(bool)> done;
  };
  webkit_user_content_filter_store_save(
      store, name.c_str(), source, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        WebKitUserContentFilter* filter =
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(object), result, &error);
        if (filter != nullptr) {
          webkit_user_content_manager_add_filter(pending->content, filter);
          webkit_user_content_filter_unref(filter);
        } else {
          std::fprintf(stderr, "selvan: the main-frame rule list was not made: %s\n",
                       error != nullptr ? error->message : "no reason given");
        }
        g_clear_error(&error);
        g_object_unref(pending->content);
        g_object_unref(object);
        pending->done(filter != nullptr);
      },
      new Pending{WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content)), std::move(done)});
  g_bytes_unref(source);
}

namespace {

// The view's own page for its main frame's failed load, under the failed address: the link on it
// loads the address again, as showing the view again does.
void show_failure(WebKitWebView* view, GtkWebViewImpl& impl, const std::string& address) {
  impl.main_frame.failed = address;
  impl.main_frame.failure_loading = true;
  const std::string page = impl.spec().failure_page(address);
  webkit_web_view_load_alternate_html(view, page.c_str(), address.c_str(), nullptr);
}

// An end that is no failure of the page: a load replaced by another, or refused by a decision
// (the hook at the response, a download), which leaves the page as it was.
bool no_failure(const GError* error) {
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         (error != nullptr && (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
                               error->domain == WEBKIT_DOWNLOAD_ERROR));
}

// The engine's code for a load its content rule list blocked, in the policy domain; not among
// the codes WebKitGTK names.
constexpr int kBlockedByRuleList = 104;

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, const char* uri, GError* error, gpointer data) {
  auto* impl = static_cast<GtkWebViewImpl*>(data);
  const std::string address = uri != nullptr ? uri : "";
  const MainFrameGate& gate = *impl->spec().main_frame_gate;
  // Stopped by the gate before anything was sent: the hook hears of it now, once for this
  // navigation, and refuses it. A redirect that was stopped fails under the address that
  // redirected, so its own address is the one the hook hears of. No error page: the page stays.
  // (The engine stopped the page's running loads when the navigation began, before the request.)
  if (g_error_matches(error, WEBKIT_POLICY_ERROR, kBlockedByRuleList)) {
    std::string stopped = std::exchange(impl->main_frame.redirect_outside, std::string());
    if (!gate.passes(address)) stopped = address;
    if (!stopped.empty()) (void)impl->decide_navigation(stopped);
    return TRUE;
  }
  if (no_failure(error) || !impl->spec().failure_page) return FALSE;
  show_failure(view, *impl, address);
  return TRUE;
}

gboolean on_load_failed_with_tls_errors(WebKitWebView* view, const char* uri, GTlsCertificate*, GTlsCertificateFlags,
                                        gpointer data) {
  auto* impl = static_cast<GtkWebViewImpl*>(data);
  if (!impl->spec().failure_page) return FALSE;
  show_failure(view, *impl, uri != nullptr ? uri : "");
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* impl = static_cast<GtkWebViewImpl*>(data);
  MainFrame& frame = impl->main_frame;
  const char* uri = webkit_web_view_get_uri(view);
  const std::string address = uri != nullptr ? uri : "";
  if (frame.failure_loading && address == frame.failed) {
    frame.failure_loading = false;
    return;
  }
  frame.failed.clear();
  frame.failure_loading = false;
  if (!is_about(address)) {
    frame.shown = address;
    return;
  }
  // An empty page of no origin (about:blank, about:srcdoc) where the view showed a page: the
  // engine asks nothing that tells this from a sub-frame going there, so it is undone here.
  if (!frame.shown.empty()) impl->load(frame.shown);
}

}  // namespace

constexpr std::size_t kAnnouncedKept = 8;

void announce_navigations(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "NavigationAPI") == 0) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
  }
  webkit_feature_list_unref(features);
}

std::optional<Announced> announcement(std::string_view start, std::uint64_t length) {
  if (start.size() != std::min<std::uint64_t>(length, SELVAN_ANNOUNCED_ADDRESS_LIMIT)) return std::nullopt;
  return Announced{std::string(start), static_cast<std::size_t>(length)};
}

bool announces(const Announced& announced, std::string_view address) {
  return announced.length == address.size() && address.starts_with(announced.start);
}

void note_announced(GtkWebViewImpl& impl, std::string_view start, std::uint64_t length) {
  if (!impl.spec().main_frame_gate) return;
  auto noted = announcement(start, length);
  if (!noted) return;
  auto& announced = impl.main_frame.announced;
  if (announced.size() == kAnnouncedKept) announced.pop_front();
  announced.push_back(std::move(*noted));
}

bool announced_outside_gate(GtkWebViewImpl& impl, const std::string& address) {
  const auto& gate = impl.spec().main_frame_gate;
  if (!gate) return false;
  auto& announced = impl.main_frame.announced;
  const auto found =
      std::find_if(announced.begin(), announced.end(), [&address](const Announced& a) { return announces(a, address); });
  if (found == announced.end()) return false;
  announced.erase(found);
  return !gate->passes(address);
}

void watch_main_frame(WebKitWebView* view, GtkWebViewImpl& impl) {
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &impl);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_load_failed_with_tls_errors), &impl);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &impl);
}

}  // namespace platform::gtk
