// Opens the sign-in page outside the application.
#pragma once

#include <string_view>

#include "auth/error.h"

namespace auth {

namespace text {
inline constexpr std::string_view browser_not_opened = "Не удалось открыть системный браузер.";
}  // namespace text

// The desktop entry of Yandex Browser, used when the configuration asks for it.
inline constexpr std::string_view kYandexBrowserEntry = "yandex-browser.desktop";

// The desktop's default handler for the address, or Yandex Browser when `yandex_browser` is set.
// Returns once the browser has been started.
Result<void> open_browser(std::string_view address, bool yandex_browser);

}  // namespace auth
