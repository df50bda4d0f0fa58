// WHATWG URL: https://url.spec.whatwg.org/#concept-basic-url-parser
// The basic URL parser's state machine; Url's factories and setters run it.
#pragma once

#include <optional>
#include <string_view>

#include "platform/url/url.h"

namespace platform::url {

class Parser {
 public:
  // The states a setter may start the parser in (https://url.spec.whatwg.org/#basic-url-parser,
  // "state override"); None parses a whole URL string.
  enum class Override { None, PathStart, Query, Fragment };

  // Parses input against base into a new URL (Override::None).
  static std::optional<Url> parse(std::string_view input, const Url* base);
  // Runs the parser on an existing URL from the given state; the URL stays valid whatever the input.
  static void parse_into(Url& url, std::string_view input, Override state_override);

 private:
  enum class State : int;
  // The state machine itself; false is failure, after which url is unspecified.
  static bool run(Url& url, const Url* base, std::string_view input, State state, Override state_override);
};

}  // namespace platform::url
