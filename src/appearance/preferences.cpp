/*
 * Reads and writes the appearance records as JSON. Preferences and AccountAppearance each read an
 * object with their named fields, or an array whose element count is checked first, and each write
 * an object. Preferences refuses unknown fields and AccountAppearance ignores them. from_json
 * checks only shape and types; the allowed words are left to valid(). parse runs pj::parse and
 * then from_json, and the json overloads write "null" for an absent value.
 */
#include "appearance/preferences.h"

#include <array>

namespace appearance {

namespace pj = platform::json;

namespace {

// The allowed words: valid() needs each string field to equal one of its list exactly, case
// included.
constexpr std::array<std::string_view, 2> kSkins{"liquid", "dsh"};
constexpr std::array<std::string_view, 3> kThemes{"dark", "light", "system"};
constexpr std::array<std::string_view, 10> kTones{"blue",   "sage",   "rose",   "peach",    "silver",
                                                   "aurora", "clouds", "lagoon", "lavender", "graphite"};
constexpr std::array<std::string_view, 2> kChatSurfaces{"panel", "transparent"};

template <std::size_t N>
bool one_of(const std::string& text, const std::array<std::string_view, N>& known) {
  for (std::string_view k : known) {
    if (text == k) return true;
  }
  return false;
}

// A length check of our own for the array form, so the message names the record.
std::optional<pj::Error> wrong_length(const pj::Value& value, std::size_t fields, std::string_view record) {
  // Only an array of the wrong count is an error here; an object or any other value passes on to
  // the reader. For example, a five-element array read as Preferences gives "invalid length 5,
  // expected struct Preferences with 6 elements".
  if (!value.is_array() || value.size() == fields) return std::nullopt;
  return pj::Error{"invalid length " + std::to_string(value.size()) + ", expected " + std::string(record) +
                   " with " + std::to_string(fields) + " elements"};
}

pj::Error described(std::string_view record, const pj::Error& error) {
  return pj::Error{std::string(record) + ": " + error.text};
}

}  // namespace

bool Preferences::valid() const {
  return one_of(skin, kSkins) && one_of(theme, kThemes) && one_of(tone, kTones) &&
         one_of(chat_surface, kChatSurfaces);
}

pj::Result<Preferences> Preferences::from_json(const pj::Value& value) {
  constexpr std::string_view record = "struct Preferences";
  // The 6 is the count of fields named in the reader below, so an array form has one element per
  // field.
  if (auto e = wrong_length(value, 6, record)) return platform::err(*e);
  // Refuse means that a record carrying any key besides these six fails to load.
  auto reader = pj::Reader::record(value, {"skin", "theme", "tone", "glass", "motion", "chatSurface"},
                                   pj::Unknown::Refuse);
  if (!reader) return platform::err(described(record, reader.error()));
  Preferences p;
  p.skin = reader->required_string("skin");
  p.theme = reader->required_string("theme");
  p.tone = reader->required_string("tone");
  p.glass = reader->required_bool("glass");
  p.motion = reader->required_bool("motion");
  p.chat_surface = reader->required_string("chatSurface");
  if (auto done = reader->finish(); !done) return platform::err(described(record, done.error()));
  return p;
}

pj::Result<Preferences> Preferences::parse(std::string_view text) {
  auto value = pj::parse(text);
  if (!value) return platform::err(value.error());
  return from_json(*value);
}

pj::Value Preferences::to_json() const {
  pj::Value v = pj::Value::object();
  v["skin"] = skin;
  v["theme"] = theme;
  v["tone"] = tone;
  v["glass"] = glass;
  v["motion"] = motion;
  v["chatSurface"] = chat_surface;
  return v;
}

// Errors from the reader and from the nested preferences are all prefixed with "struct
// AccountAppearance: ", so the outer record is named first.
pj::Result<AccountAppearance> AccountAppearance::from_json(const pj::Value& value) {
  constexpr std::string_view record = "struct AccountAppearance";
  if (auto e = wrong_length(value, 3, record)) return platform::err(*e);
  // Ignore, unlike Preferences: extra keys at this level are accepted, but the nested preferences
  // still refuse theirs.
  auto reader = pj::Reader::record(value, {"user", "local", "preferences"}, pj::Unknown::Ignore);
  if (!reader) return platform::err(described(record, reader.error()));
  std::string user = reader->required_string("user");
  bool local = reader->required_bool("local");
  pj::Value preferences = reader->required_value("preferences");
  if (auto done = reader->finish(); !done) return platform::err(described(record, done.error()));

  // The user text is checked as a UUID only after the reader has finished, so a shape error is
  // reported before a bad id.
  auto id = platform::uuid::Uuid::parse(user);
  if (!id) return platform::err(pj::Error{std::string(record) + ": \"user\" is not a UUID"});
  // Preferences read here are not checked with valid(); restore does that check before it applies
  // a record.
  auto prefs = Preferences::from_json(preferences);
  if (!prefs) return platform::err(described(record, prefs.error()));
  return AccountAppearance{*id, local, std::move(prefs).value()};
}

pj::Result<AccountAppearance> AccountAppearance::parse(std::string_view text) {
  auto value = pj::parse(text);
  if (!value) return platform::err(value.error());
  return from_json(*value);
}

pj::Value AccountAppearance::to_json() const {
  pj::Value v = pj::Value::object();
  v["user"] = user.to_string();
  v["local"] = local;
  v["preferences"] = preferences.to_json();
  return v;
}

std::string json(const std::optional<Preferences>& value) {
  // "null" is what the page scripts test for, as in the p === null checks of shell_start_script.
  return value ? pj::write_compact(value->to_json()) : "null";
}

std::string json(const std::optional<AccountAppearance>& value) {
  return value ? pj::write_compact(value->to_json()) : "null";
}

// Quotes the text as a string literal so that an origin can be embedded in the pane scripts.
std::string json(std::string_view text) { return pj::quote(text); }

}  // namespace appearance
