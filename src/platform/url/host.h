// WHATWG URL: https://url.spec.whatwg.org/#hosts-(domains-and-ip-addresses)
// Host parsing and serialisation: domains (through IDNA), IPv4, IPv6 and opaque hosts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::url {

using Ipv6Address = std::array<std::uint16_t, 8>;

// https://url.spec.whatwg.org/#concept-host-parser: the serialised host, or nullopt on failure.
// is_opaque is true for the hosts of non-special schemes.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque);

// https://url.spec.whatwg.org/#concept-domain-to-ascii with beStrict false.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// https://url.spec.whatwg.org/#concept-ipv4-parser
std::optional<std::uint32_t> parse_ipv4(std::string_view input);
// https://url.spec.whatwg.org/#concept-ipv6-parser (without the brackets)
std::optional<Ipv6Address> parse_ipv6(std::string_view input);

std::string serialize_ipv4(std::uint32_t address);
// https://url.spec.whatwg.org/#concept-ipv6-serializer (without the brackets)
std::string serialize_ipv6(const Ipv6Address& address);

}  // namespace platform::url
