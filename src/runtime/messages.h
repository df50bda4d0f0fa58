// The Russian sentences of a core launch. System error texts are never shown: each failing
// step has its own fixed sentence.
#pragma once

#include <string>
#include <string_view>

#include "lib/launch_error.h"

namespace runtime {

namespace message {
inline constexpr std::string_view kit_missing = "В этой сборке отсутствует комплект ядра DSH.";
inline constexpr std::string_view kit_unreachable = "Папка с ядром DSH недоступна.";
inline constexpr std::string_view node_missing = "В комплекте ядра DSH отсутствует Node.js.";
inline constexpr std::string_view entry_missing = "В комплекте ядра DSH отсутствует точка входа.";
inline constexpr std::string_view migration_failed =
    "Не удалось перенести локальные чаты и настройки. Закройте прежнюю версию и повторите запуск.";
inline constexpr std::string_view folders_failed = "Не удалось создать папку локального профиля.";
inline constexpr std::string_view presentation_failed = "Не удалось подготовить русский интерфейс DSH.";
inline constexpr std::string_view gateway_patch_failed = "Не удалось сохранить адрес шлюза.";
inline constexpr std::string_view start_failed = "Не удалось запустить процесс DSH.";
}  // namespace message

// The sentence for a failed wait. The two 45-second texts name the application's limit as it
// is, not the time-out a caller passed.
std::string launch_message(const selvan_runtime::LaunchError& error);

}  // namespace runtime
