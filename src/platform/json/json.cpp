/*
 * Parses JSON text strictly and hands out its fields through Reader objects that share one error
 * state. parse drives nlohmann's parser with a callback that counts nesting and tracks the keys of
 * each open object, throwing a local Refusal that becomes an Error. Each Reader lookup records its
 * key in an asked list. The first failure is stored in the shared state, and later reads return
 * defaults. finish() reports that failure or, for readers made with Unknown::Refuse, the first key
 * no read asked for. Nested readers reuse the parent's shared state, so one finish() covers the
 * whole tree.
 */
#include "platform/json/json.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

namespace platform::json {

namespace {

// Thrown from the parse callback to stop parsing with a message of our own; parse catches it
// before nlohmann's exceptions.
struct Refusal {
  std::string text;
};

// Puts the key between double quotes for messages; the key's own characters are not escaped.
std::string key_text(std::string_view key) {
  return "\"" + std::string(key) + "\"";
}

}  // namespace

Result<Value> parse(std::string_view text) {
  // nlohmann skips a UTF-8 byte order mark silently; RFC 8259 §8.1 says not to send one, and
  // the peers we read never do, so a text that starts with one is not what we expect.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return platform::err(Error{"byte order mark before the value"});
  }
  // One set of seen keys per object now open, innermost at the back. Arrays push no set, so a key
  // event always checks the object that directly holds it.
  std::vector<std::set<std::string>> open_objects;
  int depth = 0;
  // Returning true keeps every parsed value; only a throw stops the parse.
  auto callback = [&](int, Value::parse_event_t event, Value& parsed) -> bool {
    switch (event) {
      case Value::parse_event_t::object_start:
        open_objects.emplace_back();
        // Objects fall through so they count toward depth like arrays.
        [[fallthrough]];
      case Value::parse_event_t::array_start:
        // Depth is tested after the increment: 256 nested brackets pass, and the 257th opening one
        // throws.
        if (++depth > max_depth) throw Refusal{"nesting deeper than " + std::to_string(max_depth)};
        break;
      case Value::parse_event_t::object_end:
        // The object's key set is dropped before falling through to the shared depth decrement,
        // keeping the stack in step with nesting.
        open_objects.pop_back();
        [[fallthrough]];
      case Value::parse_event_t::array_end:
        --depth;
        break;
      case Value::parse_event_t::key: {
        // On a key event the parser passes the key itself as a string value.
        std::string key = parsed.get<std::string>();
        // insert reports false for a key already in this object. {"a":1,"a":2} is refused at the
        // second "a", while {"x":{"a":1},"y":{"a":2}} passes because each object has its own set.
        if (!open_objects.back().insert(key).second) {
          throw Refusal{"key " + key_text(key) + " given twice"};
        }
        break;
      }
      case Value::parse_event_t::value:
        break;
    }
    return true;
  };
  try {
    // With allow_exceptions, syntax errors throw nlohmann exceptions caught below. With
    // ignore_comments false, a comment is a syntax error.
    Value value = Value::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                               /*ignore_comments=*/false);
    return value;
  } catch (const Refusal& refusal) {
    return platform::err(Error{refusal.text});
  } catch (const nlohmann::json::exception& e) {
    return platform::err(Error{e.what()});
  }
}

// ---- Reader ----

struct Reader::Shared {
  // Holds only the first error of the whole reader tree; fail never overwrites it.
  std::optional<Error> error;
  // Every reader that refuses unknown keys, checked at finish().
  struct Watched {
    // Shared pointers keep the object and its asked list alive for finish() after the Reader that
    // made them has been destroyed, as nested readers often are.
    std::shared_ptr<const Value> object;
    std::shared_ptr<std::vector<std::string>> asked;
  };
  std::vector<Watched> watched;
};

// With Unknown::Refuse the reader registers its object and asked list with the shared state, so
// finish() checks it later.
Reader::Reader(std::shared_ptr<Shared> shared, Value value, Unknown unknown)
    : shared_(std::move(shared)),
      value_(std::make_shared<const Value>(std::move(value))),
      unknown_(unknown),
      asked_(std::make_shared<std::vector<std::string>>()) {
  if (unknown_ == Unknown::Refuse) shared_->watched.push_back({value_, asked_});
}

Result<Reader> Reader::object(Value value, Unknown unknown) {
  if (!value.is_object()) return platform::err(Error{"expected an object"});
  // Each top-level reader starts a fresh shared state.
  return Reader(std::make_shared<Shared>(), std::move(value), unknown);
}

// The array form is converted by position. For example, fields {"version","build"} and ["1.2",7]
// become {"version":"1.2","build":7}.
Result<Reader> Reader::record(Value value, std::vector<std::string> fields, Unknown unknown) {
  if (value.is_array()) {
    if (value.size() != fields.size()) {
      return platform::err(Error{"expected an array of " + std::to_string(fields.size()) +
                                 " values, got " + std::to_string(value.size())});
    }
    Value object = Value::object();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Without this check, a field named twice in the list would silently overwrite the earlier
      // element.
      if (object.contains(fields[i])) return platform::err(Error{"field named twice"});
      object[fields[i]] = std::move(value[i]);
    }
    return Reader(std::make_shared<Shared>(), std::move(object), unknown);
  }
  // Anything other than an array goes to object(), which refuses non-objects.
  return object(std::move(value), unknown);
}

Result<Reader> parse_object(std::string_view text, Unknown unknown) {
  auto value = parse(text);
  if (!value) return platform::err(std::move(value).error());
  return Reader::object(std::move(value).value(), unknown);
}

Result<Reader> parse_record(std::string_view text, std::vector<std::string> fields,
                            Unknown unknown) {
  auto value = parse(text);
  if (!value) return platform::err(std::move(value).error());
  return Reader::record(std::move(value).value(), std::move(fields), unknown);
}

void Reader::fail(std::string text) {
  if (!shared_->error) shared_->error = Error{std::move(text)};
}

bool Reader::failed() const { return shared_->error.has_value(); }

void Reader::type_error(std::string_view key, std::string_view expected) {
  fail("key " + key_text(key) + ": expected " + std::string(expected));
}

// has() does not record the key as asked, so checking presence alone does not satisfy the
// unknown-key check at finish().
bool Reader::has(std::string_view key) const {
  return value_->contains(std::string(key));
}

// The key is recorded as asked even when it is absent or the reader has already failed. The linear
// search keeps one entry per key.
const Value* Reader::lookup(std::string_view key) {
  std::string k(key);
  if (std::find(asked_->begin(), asked_->end(), k) == asked_->end()) asked_->push_back(k);
  auto it = value_->find(k);  // NOLINT
  // The returned pointer points into the reader's shared value and stays valid while that value
  // lives.
  return it == value_->end() ? nullptr : &*it;
}

// Once any reader in the tree has failed, this returns nullptr so callers return their default. An
// absent key and a null key both fail, with different messages.
const Value* Reader::lookup_required(std::string_view key) {
  const Value* v = lookup(key);
  if (failed()) return nullptr;
  if (v == nullptr || v->is_null()) {
    fail("key " + key_text(key) + (v == nullptr ? " missing" : " is null"));
    return nullptr;
  }
  return v;
}

// An absent key yields nullptr with no error. A null key is absent under Null::Absent and an error
// under Null::Refuse.
const Value* Reader::lookup_optional(std::string_view key, Null null) {
  const Value* v = lookup(key);
  if (failed() || v == nullptr) return nullptr;
  if (v->is_null()) {
    if (null == Null::Refuse) fail("key " + key_text(key) + " is null");
    return nullptr;
  }
  return v;
}

namespace {

// 5 gives 5, "-0" (stored signed) gives 0, -3 gives nullopt, and 5.0 is a float and gives nullopt.
std::optional<std::uint64_t> as_u64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // nlohmann keeps non-negative integers unsigned; a signed one here is negative or "-0".
  if (v.is_number_integer() && v.get<std::int64_t>() == 0) return 0;
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const Value& v) {
  if (v.is_number_unsigned()) {
    std::uint64_t u = v.get<std::uint64_t>();
    // An unsigned value above the int64 maximum, such as 9223372036854775808, is refused rather
    // than wrapped.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // Unsigned values were handled above, so this branch sees only signed integers.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<double> as_f64(const Value& v, Number number) {
  if (v.is_number_float()) return v.get<double>();
  // is_number_integer covers both signed and unsigned integers, so under AnyNumber either
  // converts.
  if (number == Number::AnyNumber && v.is_number_integer()) return v.get<double>();
  return std::nullopt;
}

}  // namespace

// Every typed read below follows one pattern. A failed lookup returns the type's default. A type
// mismatch records the error through type_error and, via the comma operator, also returns the
// default.
std::string Reader::required_string(std::string_view key) {
  const Value* v = lookup_required(key);
  if (v == nullptr) return {};
  if (!v->is_string()) return type_error(key, "a string"), std::string{};
  return v->get<std::string>();
}

std::optional<std::string> Reader::optional_string(std::string_view key, Null null) {
  const Value* v = lookup_optional(key, null);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) return type_error(key, "a string"), std::nullopt;
  return v->get<std::string>();
}

bool Reader::required_bool(std::string_view key) {
  const Value* v = lookup_required(key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) return type_error(key, "a boolean"), false;
  return v->get<bool>();
}

std::optional<bool> Reader::optional_bool(std::string_view key, Null null) {
  const Value* v = lookup_optional(key, null);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) return type_error(key, "a boolean"), std::nullopt;
  return v->get<bool>();
}

std::uint64_t Reader::required_u64(std::string_view key) {
  const Value* v = lookup_required(key);
  if (v == nullptr) return 0;
  auto n = as_u64(*v);
  if (!n) return type_error(key, "an unsigned 64-bit integer"), 0;
  return *n;
}

std::optional<std::uint64_t> Reader::optional_u64(std::string_view key, Null null) {
  const Value* v = lookup_optional(key, null);
  if (v == nullptr) return std::nullopt;
  auto n = as_u64(*v);
  if (!n) return type_error(key, "an unsigned 64-bit integer"), std::nullopt;
  return n;
}

std::uint32_t Reader::required_u32(std::string_view key) {
  const Value* v = lookup_required(key);
  if (v == nullptr) return 0;
  auto n = as_u64(*v);
  // Values above 4294967295 are refused with the same message as a non-integer.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) {
    return type_error(key, "an unsigned 32-bit integer"), 0;
  }
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::uint32_t> Reader::optional_u32(std::string_view key, Null null) {
  const Value* v = lookup_optional(key, null);
  if (v == nullptr) return std::nullopt;
  auto n = as_u64(*v);
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) {
    return type_error(key, "an unsigned 32-bit integer"), std::nullopt;
  }
  return static_cast<std::uint32_t>(*n);
}

std::int64_t Reader::required_i64(std::string_view key) {
  const Value* v = lookup_required(key);
  if (v == nullptr) return 0;
  auto n = as_i64(*v);
  if (!n) return type_error(key, "a signed 64-bit integer"), 0;
  return *n;
}

std::optional<std::int64_t> Reader::optional_i64(std::string_view key, Null null) {
  const Value* v = lookup_optional(key, null);
  if (v == nullptr) return std::nullopt;
  auto n = as_i64(*v);
  if (!n) return type_error(key, "a signed 64-bit integer"), std::nullopt;
  return n;
}

double Reader::required_f64(std::string_view key, Number number) {
  const Value* v = lookup_required(key);
  if (v == nullptr) return 0;
  auto n = as_f64(*v, number);
  if (!n) return type_error(key, "a number"), 0.0;
  return *n;
}

std::optional<double> Reader::optional_f64(std::string_view key, Number number, Null null) {
  const Value* v = lookup_optional(key, null);
  if (v == nullptr) return std::nullopt;
  auto n = as_f64(*v, number);
  if (!n) return type_error(key, "a number"), std::nullopt;
  return n;
}

// A null value passes here as a value. After an earlier failure the result is a null Value,
// converted from nullptr.
Value Reader::required_value(std::string_view key) {
  const Value* v = lookup(key);
  if (failed()) return nullptr;
  if (v == nullptr) return fail("key " + key_text(key) + " missing"), Value();
  return *v;
}

std::optional<Value> Reader::optional_value(std::string_view key) {
  const Value* v = lookup(key);
  // A present null comes back as a Value holding null, not as nullopt.
  if (failed() || v == nullptr) return std::nullopt;
  return *v;
}

Reader Reader::required_object(std::string_view key, Unknown unknown) {
  const Value* v = lookup_required(key);
  if (v != nullptr && !v->is_object()) type_error(key, "an object");
  // On failure this returns an empty reader with Unknown::Ignore that shares the error. The caller
  // can keep reading defaults from it, and it adds no unknown-key check.
  if (v == nullptr || !v->is_object()) return Reader(shared_, Value::object(), Unknown::Ignore);
  // The nested value is copied into the new reader, which takes its Value by value.
  return Reader(shared_, *v, unknown);
}

std::optional<Reader> Reader::optional_object(std::string_view key, Unknown unknown, Null null) {
  const Value* v = lookup_optional(key, null);
  if (v == nullptr) return std::nullopt;
  if (!v->is_object()) return type_error(key, "an object"), std::nullopt;
  return Reader(shared_, *v, unknown);
}

std::vector<Reader> Reader::array_objects(std::string_view key, Unknown unknown) {
  std::vector<Reader> out;
  const Value* v = lookup_required(key);
  if (v == nullptr) return out;
  if (!v->is_array()) return type_error(key, "an array"), out;
  for (const Value& item : *v) {
    // One non-object element fails the whole array, and the list is emptied so no partial result
    // escapes. Readers made before it stay watched, but finish() reports the stored error first.
    if (!item.is_object()) {
      type_error(key, "an array of objects");
      out.clear();
      return out;
    }
    out.push_back(Reader(shared_, item, unknown));
  }
  return out;
}

std::vector<std::string> Reader::array_strings(std::string_view key) {
  std::vector<std::string> out;
  const Value* v = lookup_required(key);
  if (v == nullptr) return out;
  if (!v->is_array()) return type_error(key, "an array"), out;
  for (const Value& item : *v) {
    // As with objects, one non-string element fails the whole array and returns an empty list.
    if (!item.is_string()) {
      type_error(key, "an array of strings");
      out.clear();
      return out;
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<void> Reader::finish() {
  // A stored error wins over any unknown-key check.
  if (shared_->error) return platform::err(*shared_->error);
  for (const auto& w : shared_->watched) {
    // Keys are checked in each watched object's own order. A Refuse reader on {"a":1,"b":2} that
    // read only "a" fails with: unknown key "b". The error is stored, so a second finish() returns
    // it again.
    for (const auto& [key, ignored] : w.object->items()) {
      if (std::find(w.asked->begin(), w.asked->end(), key) == w.asked->end()) {
        fail("unknown key " + key_text(key));
        return platform::err(*shared_->error);
      }
    }
  }
  return {};
}

// ---- writing ----

std::string write_compact(const Value& value) {
  // An indent of -1 means no newlines or spaces. With ensure_ascii false, UTF-8 stays raw. With
  // replace, invalid UTF-8 is written as U+FFFD instead of throwing.
  return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

std::string write_sorted(const Value& value) {
  // nlohmann::json keeps object members in a std::map: converting sorts every level by bytes.
  nlohmann::json sorted = nlohmann::json::parse(write_compact(value), nullptr, false);
  return sorted.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

std::string quote(std::string_view text) {
  // Serialising a lone string value yields its quoted, escaped literal.
  return write_compact(Value(std::string(text)));
}

}  // namespace platform::json
