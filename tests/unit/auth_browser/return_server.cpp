// A loopback return for the page tests in Chromium: binds a free port, prints it on one line,
// serves until the return with the state given as the one argument arrives, answers it with the
// success page and ends.
#include <cstdio>
#include <string>

#include "auth/browser/callback.h"
#include "platform/channel/closing_flag.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto bound = auth::BrowserReturn::bind(0);
  if (!bound) return 1;
  std::printf("%u\n", static_cast<unsigned>(bound->port()));
  std::fflush(stdout);
  platform::channel::ClosingFlag closing;
  auto callback = std::move(*bound).wait(argv[1], closing);
  if (!callback) return 1;
  callback->complete();
  return 0;
}
