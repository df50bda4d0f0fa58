// The update offer: at most one newer build, shown in the shell page's update strip.
#pragma once

#include <optional>
#include <string>

#include "platform/sync/locked.h"
#include "platform/url/url.h"

namespace updates {

struct Offer {
  std::string label;                   // "1.3.2 (57)"; the version alone on the Windows channel
  platform::url::Url download_url;
};

// The managed update state. Lock order: after the desktop state lock, never before it; held only
// to look at, swap or clear the offer, and released before the panes are laid out again, since
// laying them out asks `visible`.
class Updates {
 public:
  // Access to the offer under the mutex. A holder that leaves by an exception poisons the state:
  // from then on `lock` answers nullopt, which callers treat as holding no offer.
  using Guard = platform::sync::Locked<std::optional<Offer>>::Guard;

  std::optional<Guard> lock() { return offer_.lock(); }

  // Whether an offer is stored; false also when the state is poisoned.
  bool visible() {
    auto guard = lock();
    return guard && (*guard)->has_value();
  }

 private:
  platform::sync::Locked<std::optional<Offer>> offer_;
};

}  // namespace updates
