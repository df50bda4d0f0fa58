/*
 * Builds the read-only application context from text sources. read_product turns the product
 * record into a ProductConfig with a single main window. inner then checks the record's version,
 * passes only the capability files the record enables to CommandAccessTable::build, attaches the
 * embedded icon and wraps the page files in an AssetStore under the record's policy. The first
 * failing step ends the build with one message, and later steps do not run.
 */
#include "context/app_context.h"

#include <pthread.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "embedded/cabinet_appearance_capability.h"
#include "embedded/command_list.h"
#include "embedded/local_shell_capability.h"
#include "embedded/product_config.h"
#include "embedded/window_icon_rgba.h"
#include "selvan/build_config.h"

namespace context {
namespace {

// The byte count of a 256 x 256 image at four bytes per pixel is 262144. An embedded icon of any
// other length is left out rather than read past its end.
constexpr std::size_t kIconBytes = 256 * 256 * 4;

platform::Result<ProductConfig, std::string> read_product(std::string_view text, std::string identifier) {
  // Parsing runs without exceptions, so malformed text yields a discarded value, which fails the
  // object test below like any other non-object.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) {
    return platform::err(std::string("product record: not a JSON object"));
  }
  // Copies a string member into `out`. A missing key and a key of another JSON type both count as
  // absent, so the caller reports them alike.
  const auto text_of = [&](const nlohmann::json& obj, const char* key, std::string& out) {
    if (!obj.contains(key) || !obj[key].is_string()) {
      return false;
    }
    out = obj[key].get<std::string>();
    return true;
  };
  ProductConfig config;
  config.identifier = std::move(identifier);
  std::string policy;
  // productName, version, frontendDist and security.csp are all required, and security must itself
  // be an object before its csp is read.
  if (!text_of(doc, "productName", config.product_name) || !text_of(doc, "version", config.version) ||
      !text_of(doc, "frontendDist", config.frontend_dist) || !doc.contains("security") ||
      !doc["security"].is_object() || !text_of(doc["security"], "csp", config.security_policy)) {
    return platform::err(std::string("product record: a required text is missing"));
  }
  // An absent or non-boolean withGlobalApi keeps the default of true.
  if (doc.contains("withGlobalApi") && doc["withGlobalApi"].is_boolean()) {
    config.global_api = doc["withGlobalApi"].get<bool>();
  }
  if (doc.contains("capabilities") && doc["capabilities"].is_array()) {
    // Non-text entries are skipped without error, so a malformed entry simply enables nothing.
    for (const auto& c : doc["capabilities"]) {
      if (c.is_string()) {
        config.capabilities.push_back(c.get<std::string>());
      }
    }
  }
  // A list of zero or two windows is refused, which lets main_window() take front() without a
  // check.
  if (!doc.contains("windows") || !doc["windows"].is_array() || doc["windows"].size() != 1 ||
      !doc["windows"][0].is_object()) {
    return platform::err(std::string("product record: exactly one window must be defined"));
  }
  const auto& w = doc["windows"][0];
  platform::shell::MainWindowSpec spec;
  // Each size and flag falls back to its default when the key is missing or has the wrong type.
  // For example, a width given as the text "800" gives 1040.
  const auto number = [&](const char* key, double fallback) {
    return w.contains(key) && w[key].is_number() ? w[key].get<double>() : fallback;
  };
  const auto flag = [&](const char* key, bool fallback) {
    return w.contains(key) && w[key].is_boolean() ? w[key].get<bool>() : fallback;
  };
  if (!text_of(w, "label", spec.label) || !text_of(w, "url", spec.url) || !text_of(w, "title", spec.title)) {
    return platform::err(std::string("product record: the window needs a label, an address and a title"));
  }
  spec.inner_size = {number("width", 1040), number("height", 720)};
  spec.min_inner_size = platform::shell::LogicalSize{number("minWidth", 340), number("minHeight", 420)};
  spec.center = flag("center", true);
  spec.resizable = flag("resizable", true);
  spec.maximizable = flag("maximizable", true);
  spec.minimizable = flag("minimizable", true);
  spec.closable = flag("closable", true);
  spec.decorations = flag("decorations", true);
  spec.visible = flag("visible", true);
  spec.focus = flag("focus", true);
  config.windows.push_back(std::move(spec));
  return config;
}

}  // namespace

std::optional<SemanticVersion> parse_version(std::string_view text) { return platform::semver::Version::parse(text); }

ConfigSources embedded_sources() {
  return ConfigSources{
      embedded::product_config,
      embedded::command_list,
      {embedded::local_shell_capability, embedded::cabinet_appearance_capability},
      std::string(build_config::identifier),
      Hosts{std::string(build_config::web_host), std::string(build_config::cabinet_host)},
  };
}

platform::Result<AppContext, std::string> inner(AssetTable assets, const ConfigSources& sources) {
  auto config = read_product(sources.product, sources.identifier);
  if (!config) {
    return platform::err(std::move(config.error()));
  }
  // The version is checked before any capability is read, so a bad version is the error reported
  // even when a capability file is also malformed.
  auto version = parse_version(config->version);
  if (!version) {
    return platform::err("the version " + config->version + " is not a semantic version");
  }
  // Only the capabilities the record enables take part in the table.
  std::vector<std::string_view> enabled;
  // Every capability file must parse and carry an identifier, even one the record does not enable.
  // A file is enabled only when its identifier appears in the record's capabilities list.
  for (std::string_view text : sources.capabilities) {
    const auto cap = nlohmann::json::parse(text, nullptr, false);
    if (!cap.is_object() || !cap.contains("identifier") || !cap["identifier"].is_string()) {
      return platform::err(std::string("capability: not an object with an identifier"));
    }
    const std::string id = cap["identifier"].get<std::string>();
    if (std::find(config->capabilities.begin(), config->capabilities.end(), id) != config->capabilities.end()) {
      enabled.push_back(text);
    }
  }
  auto access = CommandAccessTable::build(sources.commands, enabled, sources.hosts);
  if (!access) {
    return platform::err(std::move(access.error()));
  }
  std::span<const std::uint8_t> icon;
  // A wrong-length blob leaves the span empty instead of failing the build.
  if (embedded::window_icon_rgba.size() == kIconBytes) {
    icon = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(embedded::window_icon_rgba.data()),
                                         kIconBytes);
  }
  // Authors and description stay empty; only the name and the parsed version come from the record.
  PackageInfo package{config->product_name, *version, "", "", "selvan-preview"};
  AssetStore store(assets, config->security_policy);
  // The flag is read before the record is moved into the context, so it never comes from a
  // moved-from object.
  const bool global_api = config->global_api;
  return AppContext{std::move(*config), std::move(package), std::move(*access), std::move(store), icon, global_api};
}

// The same build, run over the configuration compiled into the program.
platform::Result<AppContext, std::string> inner(AssetTable assets) { return inner(assets, embedded_sources()); }

platform::Result<void, int> run_on_large_stack(const std::function<void()>& work) {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return platform::err(rc);
  }
  if (int rc = pthread_attr_setstacksize(&attr, kStack); rc != 0) {
    pthread_attr_destroy(&attr);
    return platform::err(rc);
  }
  pthread_t thread;
  // The thread entry is a plain function pointer and cannot capture, so a copy of the work goes on
  // the heap and its pointer is the thread argument. The thread deletes it after running.
  auto* task = new std::function<void()>(work);
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* fn = static_cast<std::function<void()>*>(arg);
        // Names the thread for debuggers and process listings; the return value is not checked.
        pthread_setname_np(pthread_self(), "context");
        (*fn)();
        delete fn;
        return nullptr;
      },
      task);
  // The attributes are needed only by pthread_create and are released whether or not it succeeded.
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took ownership of the copy, so it is freed here.
    delete task;
    return platform::err(rc);
  }
  // Blocks the caller until the work finishes, so `work` may refer to the caller's locals.
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace context
