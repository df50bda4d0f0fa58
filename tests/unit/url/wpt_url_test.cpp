// Conformance against the Web Platform Tests URL parsing cases (tests/data/wpt/urltestdata.json):
// every case's parse result, read through the getters a browser's URL object has.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/url/url.h"

namespace platform::url {
namespace {

// The JSON file writes lone UTF-16 surrogates as \uD800 escapes; a browser turns them into U+FFFD
// when the string reaches the URL parser, and a JSON reader refuses them, so they are replaced
// before reading.
std::string replace_lone_surrogates(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto hex4 = [&](std::size_t at) -> long {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    return std::strtol(text.substr(at + 2, 4).c_str(), nullptr, 16);
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      out.push_back(text[i++]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] != 'u') {
      out.append(text, i, 2);
      i += 2;
      continue;
    }
    const long unit = hex4(i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long next = hex4(i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text, i, 12);
        i += 12;
        continue;
      }
      out += "\\uFFFD";
      i += 6;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\uFFFD";
      i += 6;
    } else {
      out.append(text, i, 6);
      i += 6;
    }
  }
  return out;
}

nlohmann::json load_cases() {
  std::ifstream file(SELVAN_SOURCE_DIR "/tests/data/wpt/urltestdata.json", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogates(text.str()));
}

// The getters of https://url.spec.whatwg.org/#urlutils-members, from our API.
std::string protocol(const Url& u) { return u.scheme() + ":"; }
std::string hostname(const Url& u) { return u.host().value_or(""); }
std::string port(const Url& u) { return u.port() ? std::to_string(*u.port()) : ""; }
std::string host(const Url& u) { return u.port() ? hostname(u) + ":" + port(u) : hostname(u); }
std::string search(const Url& u) { return u.query() && !u.query()->empty() ? "?" + *u.query() : ""; }
std::string hash(const Url& u) { return u.fragment() && !u.fragment()->empty() ? "#" + *u.fragment() : ""; }

std::optional<Url> parse_case(const nlohmann::json& c) {
  const std::string input = c.at("input").get<std::string>();
  if (c.contains("base") && c.at("base").is_string()) return Url::parse(input, c.at("base").get<std::string>());
  return Url::parse(input);
}

// Returns the mismatches of one case, empty when it passes.
std::vector<std::string> check_case(const nlohmann::json& c) {
  std::vector<std::string> problems;
  const auto url = parse_case(c);
  if (c.value("failure", false)) {
    if (url) problems.push_back("expected failure, parsed as " + url->href());
    return problems;
  }
  if (!url) {
    problems.push_back("failed to parse");
    return problems;
  }
  const auto expect = [&](const char* key, const std::string& actual) {
    if (!c.contains(key)) return;
    const std::string expected = c.at(key).get<std::string>();
    if (expected != actual) problems.push_back(std::string(key) + ": expected \"" + expected + "\", got \"" + actual + "\"");
  };
  expect("href", url->href());
  expect("origin", url->origin().serialize());
  expect("protocol", protocol(*url));
  expect("username", url->username());
  expect("password", url->password());
  expect("host", host(*url));
  expect("hostname", hostname(*url));
  expect("port", port(*url));
  expect("pathname", url->pathname());
  expect("search", search(*url));
  expect("hash", hash(*url));
  return problems;
}

TEST(WptUrl, EveryCaseParsesAsBrowsersDo) {
  const nlohmann::json cases = load_cases();
  int total = 0;
  int passed = 0;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;  // comments between the cases
    ++total;
    const std::string input = c.at("input").get<std::string>();
    SCOPED_TRACE("input: " + input + (c.contains("base") && c.at("base").is_string() ? "  base: " + c.at("base").get<std::string>() : ""));
    const auto problems = check_case(c);
    for (const auto& p : problems) ADD_FAILURE() << p;
    if (problems.empty()) ++passed;
  }
  EXPECT_GT(total, 500);
  std::cout << "WPT URL: " << passed << " of " << total << " cases pass\n";
}

}  // namespace
}  // namespace platform::url
