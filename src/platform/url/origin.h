// WHATWG HTML: https://html.spec.whatwg.org/multipage/browsers.html#concept-origin
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace platform::url {

class Origin {
 public:
  struct Tuple {
    std::string scheme;
    std::string host;  // serialised host
    std::optional<std::uint16_t> port;  // nullopt when it is the scheme's default
    bool operator==(const Tuple&) const = default;
  };

  static Origin tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port);
  static Origin opaque();  // a fresh opaque origin, equal to no other

  bool is_opaque() const;
  const Tuple* as_tuple() const;  // nullptr when opaque
  // https://html.spec.whatwg.org/multipage/browsers.html#same-origin
  bool is_same_origin(const Origin& other) const;
  // https://html.spec.whatwg.org/multipage/browsers.html#ascii-serialisation-of-an-origin ("null" when opaque)
  std::string serialize() const;

 private:
  struct Opaque {
    std::uint64_t id;
    bool operator==(const Opaque&) const = default;
  };
  std::variant<Tuple, Opaque> value_;
};

}  // namespace platform::url
