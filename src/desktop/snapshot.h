// What a state command answers the shell page: the tab, the phase to draw and its texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/state.h"
#include "platform/json/json.h"
#include "platform/result.h"

namespace desktop {

namespace text {
inline constexpr std::string_view shell_only = "Команда доступна только в оболочке.";
inline constexpr std::string_view closing = "Приложение закрывается.";
inline constexpr std::string_view unavailable = "Оболочка недоступна.";
inline constexpr std::string_view starting_title = "Запускаем «Компьютер»";
inline constexpr std::string_view failed_title = "Не удалось запустить «Компьютер»";
inline constexpr std::string_view bad_address = "DSH сообщил неверный адрес.";
inline constexpr std::string_view no_key = "Кабинет не подтвердил выдачу ключа DSH.";
inline constexpr std::string_view launch_not_prepared = "Не удалось подготовить запуск DSH.";
inline constexpr std::string_view launch_without_result = "Запуск DSH завершился без результата.";
inline constexpr std::string_view status_unknown = "Не удалось проверить состояние DSH.";
inline constexpr std::string_view sign_in_unfinished = "Проверка входа не завершилась.";
inline constexpr std::string_view sign_in_not_started = "Не удалось начать проверку входа.";
}  // namespace text

struct Snapshot {
  Tab tab = Tab::Computer;
  std::string phase;
  std::optional<std::string> title;
  std::optional<std::string> detail;
  bool link_available = false;
  bool browser_choice = false;
  bool operator==(const Snapshot&) const = default;

  // Compact JSON, the six keys in field order, absent texts as null.
  std::string to_json() const;
};

// A state command's outcome: the snapshot, or the Russian sentence the command rejects with.
using StepResult = platform::Result<Snapshot, std::string>;

// The argument `tab`: "computer" or "server", or the one-key object {"server": null}. The error
// text is for the window shell's argument error.
platform::Result<Tab, std::string> tab_from_json(const platform::json::Value& value);

Snapshot starting_snapshot();
Snapshot visible_snapshot(Tab tab);
// The failed-core snapshot with the message as its detail.
Snapshot computer_failed(std::string_view message);

// The start screen of every sign-in state but Ready (which gives nothing); both flags false.
std::optional<Snapshot> auth_snapshot(const Access& access, Tab tab);

}  // namespace desktop
