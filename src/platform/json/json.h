// Strict JSON reading and compact writing on top of nlohmann::json.
//
// Reading is strict on purpose: the records the client reads (service replies, manifests, its
// own files) are small and fixed, and a lenient reader would let two parties disagree about
// what a text says. `parse` refuses
//   - a key given twice in any object, at any depth (RFC 8259 §4 leaves it open; we do not);
//   - invalid UTF-8 anywhere and lone surrogate escapes (RFC 8259 §8.1, §8.2);
//   - a byte order mark, and anything but white space after the value;
//   - nesting deeper than `max_depth`.
//
// Record readers: a `Reader` looks at one object (or, for records that allow it, at an array of
// the same fields in order) and hands out its fields with exact types. The first problem is
// remembered and every later read answers a default; `finish()` reports it. A typical reader:
//
//   auto obj = json::parse_record(text, {"version", "build"}, json::Unknown::Ignore);
//   if (!obj) return platform::err(obj.error());
//   Release r;
//   r.version = obj->required_string("version");
//   r.build = obj->optional_u32("build");                // null counts as absent
//   if (auto done = obj->finish(); !done) return platform::err(done.error());
//
// Nested readers (`required_object`, `optional_object`, `array_objects`) share the error of the
// reader they came from, so one `finish()` on the outermost reader covers them, including their
// unknown-key checks.
//
// Writing: `write_compact` keeps the declared key order of an ordered_json (no spaces),
// `write_sorted` sorts keys by their bytes; both keep non-ASCII text as raw UTF-8. `quote` makes a
// JSON string literal of any text, for putting values into scripts that are evaluated in a page.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace platform::json {

using Value = nlohmann::ordered_json;

struct Error {
  std::string text;  // for diagnostics only; never shown to the user
  bool operator==(const Error&) const = default;
};

template <typename T>
using Result = platform::Result<T, Error>;

// Deeper texts are refused: no record of the client nests anywhere near this.
inline constexpr int max_depth = 256;

// Keys of an object that no read asked for.
enum class Unknown { Ignore, Refuse };
// For optional reads: whether a null value counts as absent or is a wrong type.
enum class Null { Absent, Refuse };
// For float reads: whether an integer literal (no fraction, no exponent) is accepted as a float.
enum class Number { AnyNumber, FloatOnly };

// The whole text as one JSON value, strictly (see above).
Result<Value> parse(std::string_view text);

class Reader {
 public:
  // The value must be an object.
  static Result<Reader> object(Value value, Unknown unknown);
  // The value may be an object, or an array of exactly `fields.size()` elements that stand for
  // these fields in order (the array form never has unknown keys).
  static Result<Reader> record(Value value, std::vector<std::string> fields, Unknown unknown);

  // Required: absent or null is an error. Optional: absent (or null, with Null::Absent) is
  // nullopt; a value of another type is an error.
  std::string required_string(std::string_view key);
  std::optional<std::string> optional_string(std::string_view key, Null null = Null::Absent);
  bool required_bool(std::string_view key);
  std::optional<bool> optional_bool(std::string_view key, Null null = Null::Absent);
  // Integers: only integer literals in range; 1.0 and 1e2 are floats, true is not a number.
  std::uint64_t required_u64(std::string_view key);
  std::optional<std::uint64_t> optional_u64(std::string_view key, Null null = Null::Absent);
  std::uint32_t required_u32(std::string_view key);
  std::optional<std::uint32_t> optional_u32(std::string_view key, Null null = Null::Absent);
  std::int64_t required_i64(std::string_view key);
  std::optional<std::int64_t> optional_i64(std::string_view key, Null null = Null::Absent);
  double required_f64(std::string_view key, Number number = Number::AnyNumber);
  std::optional<double> optional_f64(std::string_view key, Number number = Number::AnyNumber,
                                     Null null = Null::Absent);
  // Any value, unchecked (absent is an error for required; null is a value here).
  Value required_value(std::string_view key);
  std::optional<Value> optional_value(std::string_view key);

  // Nested objects and arrays of objects; they report into this reader's error.
  Reader required_object(std::string_view key, Unknown unknown);
  std::optional<Reader> optional_object(std::string_view key, Unknown unknown,
                                        Null null = Null::Absent);
  std::vector<Reader> array_objects(std::string_view key, Unknown unknown);
  std::vector<std::string> array_strings(std::string_view key);

  bool has(std::string_view key) const;  // present, null included
  // Records a problem of the caller's own (a value out of its range, say) as the reader's error,
  // unless an earlier one is already held.
  void fail(std::string text);
  bool failed() const;
  // The first problem met by this reader or any nested one; with Unknown::Refuse also the first
  // key of an object that no read asked for.
  Result<void> finish();

 private:
  struct Shared;
  Reader(std::shared_ptr<Shared> shared, Value value, Unknown unknown);
  const Value* lookup(std::string_view key);
  const Value* lookup_required(std::string_view key);
  const Value* lookup_optional(std::string_view key, Null null);
  void type_error(std::string_view key, std::string_view expected);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const Value> value_;  // always an object here (the array form is converted)
  Unknown unknown_;
  std::shared_ptr<std::vector<std::string>> asked_;
};

// parse + Reader::object / Reader::record.
Result<Reader> parse_object(std::string_view text, Unknown unknown);
Result<Reader> parse_record(std::string_view text, std::vector<std::string> fields,
                            Unknown unknown);

// Compact text in the value's own key order: {"a":1,"b":[true,null]}. Invalid UTF-8 in strings
// (only our own code can put it there) is written as U+FFFD rather than failing.
std::string write_compact(const Value& value);
// Compact text with every object's keys sorted by their bytes, at every depth.
std::string write_sorted(const Value& value);
// A JSON string literal of the text, quotes included; non-ASCII stays raw UTF-8.
std::string quote(std::string_view text);

}  // namespace platform::json
