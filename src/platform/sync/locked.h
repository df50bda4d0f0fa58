// A value behind a mutex that remembers a holder leaving by an exception. A value left halfway
// through a change is not to be trusted again, so every later lock is refused.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace platform::sync {

template <typename T>
class Locked {
 public:
  class Guard {
   public:
    explicit Guard(Locked& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    Locked* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  // The held value, or nullopt when an earlier holder left by an exception.
  std::optional<Guard> lock() {
    std::optional<Guard> guard(std::in_place, *this);
    if (poisoned_) return std::nullopt;
    return guard;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // written and read only under mutex_
  T value_{};
};

}  // namespace platform::sync
