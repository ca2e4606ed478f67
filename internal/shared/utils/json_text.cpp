/*
 * Turns JSON values into text, builds text or a value from the same sequence of calls, and screens
 * incoming text before parsing it. Finished values go through the recursive Write or
 * WriteIndented; JSONWriter appends straight to its output, while JSONBuilder assembles an
 * ordered_json that Take hands over. Both rely on the caller to give a Key before each object
 * member and to match each Begin with its End. The dumps and the writer escape strings and keys in
 * one style, so they spell a text alike.
 */
#include "internal/shared/utils/json_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "internal/shared/utils/escape.hpp"

namespace tavok::shared::utils {

namespace {

// A template so that json, which sorts its keys, and ordered_json, which keeps insertion order,
// share one walk. Strings and keys bypass the library's dump because they need the page style's
// escapes; only scalars without text reach dump.
template <typename Json>
void Write(std::string& out, const Json& value) {
  if (value.is_string()) {
    AppendEscaped(out, value.template get_ref<const std::string&>(), kJSONForPages);
  } else if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out.push_back(',');
      first = false;
      AppendEscaped(out, it.key(), kJSONForPages);
      out.push_back(':');
      Write(out, it.value());
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(',');
      first = false;
      Write(out, element);
    }
    out.push_back(']');
  } else {
    out += value.dump();  // numbers, booleans, null
  }
}

// `depth` is the level of the value itself: members go one level deeper and the closing bracket
// returns to it. Empty containers fall through to Write and stay "{}" or "[]" on one line.
template <typename Json>
void WriteIndented(std::string& out, const Json& value, int indent, int depth) {
  const auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
  };
  if (value.is_object() && !value.empty()) {
    out.push_back('{');
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      AppendEscaped(out, it.key(), kJSONForPages);
      out += ": ";
      WriteIndented(out, it.value(), indent, depth + 1);
    }
    newline(depth);
    out.push_back('}');
  } else if (value.is_array() && !value.empty()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(',');
      first = false;
      newline(depth + 1);
      WriteIndented(out, element, indent, depth + 1);
    }
    newline(depth);
    out.push_back(']');
  } else {
    Write(out, value);
  }
}

}  // namespace

std::string DumpJSONIndented(const nlohmann::ordered_json& value, int indent) {
  std::string out;
  WriteIndented(out, value, indent, 0);
  return out;
}

std::string DumpJSON(const nlohmann::ordered_json& value) {
  std::string out;
  Write(out, value);
  return out;
}

std::string DumpJSON(const nlohmann::json& value) {
  std::string out;
  Write(out, value);
  return out;
}

// Tells whether a comma is due and records that something now follows. empty_ is a stack with one
// flag for each open container. In {"a":1,"b":2} the key "a" finds the flag true and gets no
// comma, the 1 follows a key and gets none, and "b" finds the flag false and gets one. Outside all
// containers no comma is due.
bool JSONWriter::TakeComma() {
  if (after_key_) {
    after_key_ = false;
    return false;
  }
  if (empty_.empty()) return false;
  const bool comma = !empty_.back();
  empty_.back() = false;
  return comma;
}

void JSONWriter::Separate() {
  if (TakeComma()) out_.push_back(',');
}

void JSONWriter::BeginObject() {
  Separate();
  out_.push_back('{');
  // Pushed after Separate, which must still see the flag of the enclosing container.
  empty_.push_back(true);
}

void JSONWriter::EndObject() {
  out_.push_back('}');
  empty_.pop_back();
}

void JSONWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  empty_.push_back(true);
}

void JSONWriter::EndArray() {
  out_.push_back(']');
  empty_.pop_back();
}

void JSONWriter::Key(std::string_view key) {
  // Keys are nearly always the code's own member names, which hold nothing
  // to escape: a page of a hundred views writes thousands of them, each
  // with its comma and quotes in one append.
  constexpr std::size_t kShort = 60;
  // Computed at compile time. Quotes, backslashes, control characters and non-ASCII bytes are all
  // absent from it, so a key that passes can be copied raw.
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> out{};
    for (std::size_t c = 0; c < out.size(); ++c) {
      out[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    return out;
  }();
  const bool plain = key.size() <= kShort &&
                     std::all_of(key.begin(), key.end(), [](char c) { return kPlain[static_cast<unsigned char>(c)]; });
  if (plain) {
    // The 4 extra bytes are exactly the comma, two quotes and colon around the longest short key.
    char buf[kShort + 4];
    std::size_t n = 0;
    if (TakeComma()) buf[n++] = ',';
    buf[n++] = '"';
    std::copy(key.begin(), key.end(), buf + n);
    n += key.size();
    buf[n++] = '"';
    buf[n++] = ':';
    out_.append(buf, n);
  } else {
    Separate();
    AppendEscaped(out_, key, kJSONForPages);
    out_.push_back(':');
  }
  // Set last, since TakeComma above would clear it and the value would then get a comma.
  after_key_ = true;
}

void JSONWriter::String(std::string_view value) {
  Separate();
  AppendEscaped(out_, value, kJSONForPages);
}

void JSONWriter::Int(std::int64_t value) {
  Separate();
  // The longest value, the minimum with its sign, takes 20 characters, so the conversion always
  // fits.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof(buf), value);
  out_.append(buf, r.ptr);
}

void JSONWriter::Uint(std::uint64_t value) {
  Separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof(buf), value);
  out_.append(buf, r.ptr);
}

void JSONWriter::Double(double value) {
  Separate();
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(value)) {
    out_ += "null";
    return;
  }
  // nlohmann's own shortest form, as its dump writes it.
  std::array<char, 64> buf{};
  char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), value);
  out_.append(buf.data(), end);
}

void JSONWriter::Bool(bool value) {
  Separate();
  out_ += value ? "true" : "false";
}

// The value under construction. `open` points at the containers not yet closed, innermost last,
// all living inside `root`. The pointers hold because only the innermost container grows: a parent
// array gains no element, and so cannot move its children, until the child is closed.
struct JSONBuilder::State {
  nlohmann::ordered_json root;
  std::vector<nlohmann::ordered_json*> open;
  std::string key;

  void Put(nlohmann::ordered_json value) {
    if (open.empty()) {
      root = std::move(value);
      return;
    }
    nlohmann::ordered_json& at = *open.back();
    if (at.is_array()) {
      at.push_back(std::move(value));
    } else {
      // A repeated key replaces the earlier value here, whereas JSONWriter would write both
      // members.
      at[key] = std::move(value);
    }
  }
  // Like Put, but the new container also becomes the innermost. It is stored first and its address
  // taken afterwards, from its final place in the tree.
  void Open(nlohmann::ordered_json empty) {
    if (open.empty()) {
      root = std::move(empty);
      open.push_back(&root);
      return;
    }
    nlohmann::ordered_json& at = *open.back();
    if (at.is_array()) {
      at.push_back(std::move(empty));
      open.push_back(&at.back());
    } else {
      at[key] = std::move(empty);
      open.push_back(&at[key]);
    }
  }
};

JSONBuilder::JSONBuilder() : state_(std::make_unique<State>()) {}
JSONBuilder::~JSONBuilder() = default;
void JSONBuilder::BeginObject() { state_->Open(nlohmann::ordered_json::object()); }
void JSONBuilder::EndObject() { state_->open.pop_back(); }
void JSONBuilder::BeginArray() { state_->Open(nlohmann::ordered_json::array()); }
void JSONBuilder::EndArray() { state_->open.pop_back(); }
// One key is enough at any depth: Open has already used the parent's key when a nested object sets
// its own.
void JSONBuilder::Key(std::string_view key) { state_->key.assign(key); }
void JSONBuilder::String(std::string_view value) { state_->Put(std::string(value)); }
void JSONBuilder::Int(std::int64_t value) { state_->Put(value); }
void JSONBuilder::Uint(std::uint64_t value) { state_->Put(value); }
void JSONBuilder::Double(double value) { state_->Put(value); }
void JSONBuilder::Bool(bool value) { state_->Put(value); }
// Moves the value out, so it is meant to be called once, after the last End.
nlohmann::ordered_json JSONBuilder::Take() { return std::move(state_->root); }

// Scans the text without recursion or allocation, counting brackets outside strings. "[[1]]"
// reaches depth 2: too deep for a max_depth of 1, accepted for 2.
bool NestsDeeperThan(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skipping it keeps an escaped quote from ending the string, which would make later
        // brackets count wrongly.
        ++i;  // the escaped character, whatever it is
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        // A stray closing bracket must not wrap the unsigned depth. Bracket kinds are not matched
        // here; malformed text is left to the parser.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

nlohmann::json ParseUntrustedJSON(std::string_view text) {
  // The parser's lexer takes a NUL byte for the end of its input and never
  // reads what follows one. No JSON text holds one (inside a string it
  // must be escaped), so a text with one is refused whole.
  if (text.find('\0') != std::string_view::npos || NestsDeeperThan(text)) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  // With exceptions off, malformed text also yields a discarded value, so callers have one failure
  // to test for: is_discarded().
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace tavok::shared::utils
