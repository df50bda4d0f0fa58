/*
 * Builds the snapshots a state command answers the shell page with, writes them as compact JSON,
 * and reads the tab argument back from JSON. tab_name and tab_from_name map the enum to its two
 * names and back. The private make fills in the tab, the phase and the optional texts, and leaves
 * both flags false for update to set. auth_snapshot visits the sign-in state to choose the start
 * screen.
 */
#include "desktop/snapshot.h"

#include <utility>

namespace desktop {

namespace json = platform::json;

std::string_view tab_name(Tab tab) {
  switch (tab) {
    case Tab::Computer:
      return "computer";
    case Tab::Server:
      return "server";
  }
  // Reached only for a value outside the two enumerators, so every Tab still yields a name.
  return "computer";
}

namespace {

json::Value optional_text(const std::optional<std::string>& value) {
  // Absent text becomes null rather than a missing key, so the JSON always holds all six keys.
  return value ? json::Value(*value) : json::Value(nullptr);
}

std::optional<Tab> tab_from_name(std::string_view name) {
  if (name == "computer") return Tab::Computer;
  if (name == "server") return Tab::Server;
  return std::nullopt;
}

Snapshot make(Tab tab, std::string_view phase, std::optional<std::string_view> title,
              std::optional<std::string_view> detail) {
  Snapshot out;
  out.tab = tab;
  out.phase = std::string(phase);
  if (title) out.title = std::string(*title);
  if (detail) out.detail = std::string(*detail);
  return out;
}

}  // namespace

std::string Snapshot::to_json() const {
  json::Value out = json::Value::object();
  out["tab"] = std::string(tab_name(tab));
  out["phase"] = phase;
  out["title"] = optional_text(title);
  out["detail"] = optional_text(detail);
  out["link_available"] = link_available;
  out["browser_choice"] = browser_choice;
  return json::write_compact(out);
}

// Accepts a unit variant in either shape: the string "server", or an object whose single key names
// the tab and whose value is null. {"server": {}} and {"server": null, "x": 1} are rejected.
// Numbers, arrays and null fall through to the invalid-type error.
platform::Result<Tab, std::string> tab_from_json(const json::Value& value) {
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (auto tab = tab_from_name(name)) return *tab;
    return platform::err("unknown variant `" + name + "`, expected `computer` or `server`");
  }
  if (value.is_object()) {
    if (value.size() != 1) return platform::err(std::string("expected an object with one key"));
    auto entry = value.begin();
    auto tab = tab_from_name(entry.key());
    if (!tab) return platform::err("unknown variant `" + entry.key() + "`, expected `computer` or `server`");
    if (!entry.value().is_null()) return platform::err(std::string("expected unit variant"));
    return *tab;
  }
  return platform::err("invalid type: " + std::string(value.type_name()) + ", expected a tab name");
}

Snapshot starting_snapshot() { return make(Tab::Computer, "starting", text::starting_title, std::nullopt); }

Snapshot visible_snapshot(Tab tab) { return make(tab, "visible", std::nullopt, std::nullopt); }

Snapshot computer_failed(std::string_view message) {
  return make(Tab::Computer, "failed", text::failed_title, message);
}

std::optional<Snapshot> auth_snapshot(const Access& access, Tab tab) {
  struct Visitor {
    Tab tab;
    std::optional<Snapshot> operator()(const Access::Unconfigured&) const {
      return make(tab, "auth-unconfigured", "Войти в «Сельван»", "Для этой сборки нужен адрес тестового центра авторизации.");
    }
    // A browser sign-in and a silent restore share the phase but differ in their texts; only the
    // browser one carries a detail.
    std::optional<Snapshot> operator()(const Access::Pending& pending) const {
      if (pending.interactive) {
        return make(tab, "auth-pending", "Завершите вход в браузере",
                    "После входа приложение подключит «Компьютер» автоматически.");
      }
      return make(tab, "auth-pending", "Проверяем вход", std::nullopt);
    }
    std::optional<Snapshot> operator()(const Access::SignIn&) const {
      return make(tab, "auth-sign-in", "Войти в «Сельван»", std::nullopt);
    }
    std::optional<Snapshot> operator()(const Access::Ready&) const { return std::nullopt; }
    std::optional<Snapshot> operator()(const Access::Failed& failed) const {
      return make(tab, "auth-failed", "Не удалось подключить аккаунт", failed.message);
    }
  };
  return std::visit(Visitor{tab}, access.state);
}

}  // namespace desktop
