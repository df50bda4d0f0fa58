/*
 * Turns a failed launch wait into one fixed Russian sentence by visiting the error's kind. Only an
 * exit adds detail, which is the status's own text.
 */
#include "runtime/messages.h"

#include <type_traits>

namespace runtime {

std::string launch_message(const selvan_runtime::LaunchError& error) {
  using selvan_runtime::LaunchError;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, LaunchError::StatusUnavailable>) {
          return "Не удалось получить состояние процесса DSH.";
        } else if constexpr (std::is_same_v<T, LaunchError::Exited>) {
          return "Процесс DSH завершился при запуске (" + e.status.to_string() + ").";
        } else if constexpr (std::is_same_v<T, LaunchError::TimedOut>) {
          // `announced` is true once the core reported its address but its server never answered.
          return e.announced ? "Локальный сервер DSH не ответил за 45 секунд."
                             : "DSH не сообщил адрес локального сервера за 45 секунд.";
        } else {
          // A new kind added to the variant fails to compile here rather than falling into the
          // cancelled sentence.
          static_assert(std::is_same_v<T, LaunchError::Cancelled>);
          return "Запуск DSH прерван.";
        }
      },
      error.kind);
}

}  // namespace runtime
