/*
 * Opens the sign-in address either in Yandex Browser through its desktop entry or with the
 * desktop's default handler.
 */
#include "auth/browser/browser.h"

#include "platform/opener/opener.h"

namespace auth {

Result<void> open_browser(std::string_view address, bool yandex_browser) {
  auto opened = yandex_browser ? platform::opener::open_with(kYandexBrowserEntry, address)
                               : platform::opener::open_default(address);
  if (!opened) return fail(text::browser_not_opened);
  return {};
}

}  // namespace auth
