// The C library reads and writes numbers (strtod, atof, printf's %f and %g) and classifies letters
// (tolower, isalpha) in the process's locale, which GTK's start sets to the user's with
// setlocale(LC_ALL, ""): a decimal comma in ru_RU, tr_TR and de_DE, a dotless i in tr_TR. Where a
// library reads text written by others that way, the call runs under a CLocaleOnThisThread.
#pragma once

#include <locale.h>

namespace platform::text {

// While it lives, this thread alone runs in the C locale (POSIX uselocale); GTK's translations and
// every other thread keep the user's. Scopes nest: each gives back the locale it found.
class CLocaleOnThisThread {
 public:
  // glibc answers "C" with its built-in locale object, without allocating, so this does not fail.
  CLocaleOnThisThread() : c_(newlocale(LC_ALL_MASK, "C", kNone)) {
    if (c_ != kNone) previous_ = uselocale(c_);
  }
  ~CLocaleOnThisThread() {
    if (c_ == kNone) return;
    uselocale(previous_);
    freelocale(c_);
  }
  CLocaleOnThisThread(const CLocaleOnThisThread&) = delete;
  CLocaleOnThisThread& operator=(const CLocaleOnThisThread&) = delete;

 private:
  static inline const locale_t kNone = static_cast<locale_t>(nullptr);
  locale_t c_;
  locale_t previous_ = kNone;
};

}  // namespace platform::text
