// Arbitrary bytes into the strict readers: the JSON reader and record reader, and the UUID,
// semantic-version and RFC 3339 parsers. Besides "no crash", each accepted input must survive
// its own writer: a written value reads back equal, a version prints back to its own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json/json.h"
#include "platform/semver/semver.h"
#include "platform/time/time.h"
#include "platform/uuid/uuid.h"

namespace json = platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto value = json::parse(text)) {
    const std::string written = json::write_compact(*value);
    auto again = json::parse(written);
    if (!again || *again != *value) std::abort();
    (void)json::write_sorted(*value);
    if (value->is_string()) {
      auto quoted = json::parse(json::quote(value->get<std::string>()));
      if (!quoted || *quoted != *value) std::abort();
    }
    auto record = json::Reader::record(*value, {"version", "build"}, json::Unknown::Refuse);
    if (record) {
      (void)record->optional_string("version");
      (void)record->optional_u32("build");
      (void)record->optional_f64("version", json::Number::FloatOnly, json::Null::Refuse);
      for (auto& inner : record->array_objects("build", json::Unknown::Refuse)) {
        (void)inner.required_i64("x");
      }
      (void)record->finish();
    }
  }

  if (auto uuid = platform::uuid::Uuid::parse(text)) {
    auto again = platform::uuid::Uuid::parse(uuid->to_string());
    if (!again || *again != *uuid) std::abort();
  }
  if (auto version = platform::semver::Version::parse(text)) {
    if (version->to_string() != text) std::abort();
    if ((*version <=> *version) != 0) std::abort();
  }
  (void)platform::time::parse_rfc3339(text);
  return 0;
}
