#include "platform/url/origin.h"

#include <atomic>

namespace platform::url {

Origin Origin::tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port) {
  Origin origin;
  origin.value_ = Tuple{std::move(scheme), std::move(host), port};
  return origin;
}

Origin Origin::opaque() {
  // Each opaque origin is a fresh identity; copies of it share the identity and so stay
  // same-origin with each other, as the HTML Standard's opaque origin is with itself.
  static std::atomic<std::uint64_t> next_id{1};
  Origin origin;
  origin.value_ = Opaque{next_id.fetch_add(1, std::memory_order_relaxed)};
  return origin;
}

bool Origin::is_opaque() const { return std::holds_alternative<Opaque>(value_); }

const Origin::Tuple* Origin::as_tuple() const { return std::get_if<Tuple>(&value_); }

bool Origin::is_same_origin(const Origin& other) const { return value_ == other.value_; }

std::string Origin::serialize() const {
  const Tuple* t = as_tuple();
  if (t == nullptr) return "null";
  std::string out = t->scheme + "://" + t->host;
  if (t->port) out += ":" + std::to_string(*t->port);
  return out;
}

}  // namespace platform::url
