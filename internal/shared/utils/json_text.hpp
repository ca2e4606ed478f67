#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavok::shared::utils {

// Compact JSON text for anything a browser may embed in a page. Strings go
// through the one escaper (escape.hpp, kJSONForPages): "<", ">", "&",
// U+2028 and U+2029 as \u escapes (the same value to any JSON reader), and
// bytes that are not valid UTF-8 as \ufffd instead of failing the whole
// answer.
std::string DumpJSON(const nlohmann::ordered_json& value);
std::string DumpJSON(const nlohmann::json& value);

// The same escaping, laid out for reading: each member and element on its
// own line, indented by `indent` spaces per level, ": " after a key; an
// empty array or object stays "[]" or "{}".
std::string DumpJSONIndented(const nlohmann::ordered_json& value, int indent);

// Compact JSON written member by member straight into a string, in the
// forms DumpJSON writes (its string escaping, nlohmann's numbers: a double
// in its shortest form, "null" when not finite): large answers need no
// parsed value built first. The caller pairs Begin and End and gives a Key
// before each member of an object.
class JSONWriter {
 public:
  explicit JSONWriter(std::string& out) : out_(out) {}
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view value);
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  void Double(double value);
  void Bool(bool value);

 private:
  // The comma before a value or key that is not its container's first:
  // Separate writes it, TakeComma says whether it is due.
  void Separate();
  bool TakeComma();

  std::string& out_;
  std::vector<bool> empty_;  // per open container: nothing in it yet
  bool after_key_ = false;
};

// The same calls building a value, for the places that keep or embed one;
// DumpJSON of the value is the text JSONWriter writes for the same calls.
class JSONBuilder {
 public:
  JSONBuilder();
  ~JSONBuilder();
  JSONBuilder(const JSONBuilder&) = delete;
  JSONBuilder& operator=(const JSONBuilder&) = delete;
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view value);
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  void Double(double value);
  void Bool(bool value);
  // The value built (once its outermost container has ended).
  nlohmann::ordered_json Take();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// How deep a JSON text from outside (a request body, an agent's message)
// may nest arrays and objects. Deeper nesting is refused before any value
// is built: a megabyte of "[" would otherwise become half a million nested
// values for one request.
inline constexpr std::size_t kMaxJSONDepth = 64;

// Whether the text opens more than max_depth arrays or objects inside each
// other, brackets within strings (escapes included) not counted. Reads
// nothing past the first bracket too deep; says nothing else about whether
// the text is JSON.
bool NestsDeeperThan(std::string_view text, std::size_t max_depth = kMaxJSONDepth);

// A JSON text from outside as a value, or a discarded value (is_discarded())
// when it is not JSON (one value, with nothing after it but blanks: a NUL
// byte is no end) or nests deeper than kMaxJSONDepth.
nlohmann::json ParseUntrustedJSON(std::string_view text);

}  // namespace tavok::shared::utils
