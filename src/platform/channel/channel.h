// One-value channel: one sending end (moved into a worker thread) and one receiving end (kept
// in the desktop state). It carries a single result from a background thread to whoever polls.
//
// Ownership rule the callers rely on: a value that nobody receives is destroyed, either when the
// receiving end goes away with the value still inside, or in `send` when the receiving end is
// already gone. A `CoreProcess` inside such a value therefore kills and reaps its child.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

namespace platform::channel {

// Outcomes of a poll.
struct Empty {
  bool operator==(const Empty&) const = default;
};  // nothing yet: the sender still exists
struct Disconnected {
  bool operator==(const Disconnected&) const = default;
};  // the sender is gone without (another) value

template <typename T>
using Received = std::variant<Empty, T, Disconnected>;

namespace detail {

template <typename T>
struct Slot {
  std::mutex mutex;
  std::condition_variable changed;
  std::unique_ptr<T> value;  // a pointer, not std::optional: g++ 12 warns falsely on moved optionals
  bool sender_alive = true;
  bool receiver_alive = true;
};

}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel();

template <typename T>
class Sender {
 public:
  Sender(Sender&& other) noexcept : slot_(std::move(other.slot_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { release(); }

  // Puts the value into the slot, waiting while a previous value still occupies it. Answers
  // false when the receiving end is gone; the value is then destroyed here, outside the lock,
  // since destroying it may block (a core process is killed and reaped).
  bool send(T value) {
    if (!slot_) return false;
    {
      std::unique_lock lock(slot_->mutex);
      slot_->changed.wait(lock, [&] { return !slot_->value || !slot_->receiver_alive; });
      if (slot_->receiver_alive) {
        slot_->value = std::make_unique<T>(std::move(value));
        slot_->changed.notify_all();
        return true;
      }
    }
    return false;  // `value` is destroyed on return, with no lock held
  }

  // Drops the sending end early (the receiver then sees Disconnected once the slot is empty).
  void release() {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mutex);
      slot_->sender_alive = false;
      slot_->changed.notify_all();
    }
    slot_.reset();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Sender(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<detail::Slot<T>> slot_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept : slot_(std::move(other.slot_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Non-blocking poll: nothing yet, the value, or disconnected.
  Received<T> try_receive() {
    if (!slot_) return Disconnected{};
    std::lock_guard lock(slot_->mutex);
    return take_locked();
  }

  // Waits at most `limit` for the value or the disconnection; Empty when the time passed.
  template <typename Rep, typename Period>
  Received<T> receive_for(std::chrono::duration<Rep, Period> limit) {
    if (!slot_) return Disconnected{};
    std::unique_lock lock(slot_->mutex);
    slot_->changed.wait_for(lock, limit, [&] { return slot_->value != nullptr || !slot_->sender_alive; });
    return take_locked();
  }

  // Drops the receiving end; a value still inside is destroyed outside the lock.
  void release() {
    if (!slot_) return;
    std::unique_ptr<T> orphan;
    {
      std::lock_guard lock(slot_->mutex);
      slot_->receiver_alive = false;
      orphan = std::move(slot_->value);
      slot_->changed.notify_all();
    }
    slot_.reset();
    orphan.reset();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Receiver(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}

  Received<T> take_locked() {
    if (slot_->value) {
      Received<T> out{std::in_place_index<1>, std::move(*slot_->value)};
      slot_->value.reset();
      slot_->changed.notify_all();
      return out;
    }
    if (!slot_->sender_alive) return Disconnected{};
    return Empty{};
  }

  std::shared_ptr<detail::Slot<T>> slot_;
};

// A new channel with room for one value.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto slot = std::make_shared<detail::Slot<T>>();
  return {Sender<T>(slot), Receiver<T>(slot)};
}

}  // namespace platform::channel
