// The closing flag: one atomic boolean shared by every thread that must give up when the
// application is closing. It starts false, is set once by the first exit request and is never
// cleared. Copies share the same flag.
#pragma once

#include <atomic>
#include <memory>

namespace platform::channel {

class ClosingFlag {
 public:
  ClosingFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

  // Sets the flag; answers whether it was already set (so only the first exit request acts).
  bool set() { return flag_->exchange(true); }

  bool is_set() const { return flag_->load(std::memory_order_acquire); }

  // For polling loops that only need to notice the flag eventually (a core launch's wait).
  bool is_set_relaxed() const { return flag_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace platform::channel
