// The update offer: at most one newer build, shown in the shell page's update strip.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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
  class Guard {
   public:
    explicit Guard(Updates& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    std::optional<Offer>& operator*() { return owner_->offer_; }
    std::optional<Offer>* operator->() { return &owner_->offer_; }

   private:
    Updates* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  std::optional<Guard> lock() {
    std::optional<Guard> guard(std::in_place, *this);
    if (poisoned_) return std::nullopt;
    return guard;
  }

  // Whether an offer is stored; false also when the state is poisoned.
  bool visible() {
    auto guard = lock();
    return guard && (*guard)->has_value();
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // read and written only under mutex_
  std::optional<Offer> offer_;
};

}  // namespace updates
