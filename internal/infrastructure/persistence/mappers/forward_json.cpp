/*
 * Converts ID lists, name lists and agent-to-port maps to and from the JSON text of nullable
 * columns. The encoders turn an empty collection into NULL, and the decoders turn NULL, empty text
 * and JSON null back into an empty collection. Decoding runs through Parse, then checks the shape
 * and each element before converting, so a wrong type raises an error.
 */
#include "internal/infrastructure/persistence/mappers/forward_json.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::persistence::mappers::forward_json {

namespace errors = ::tavok::shared::errors;
using nlohmann::json;

namespace {

// The document, or nothing for NULL, empty text and JSON null.
std::optional<json> Parse(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  // The false argument turns off the parser's exceptions; malformed text comes back as a discarded
  // value, tested next.
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded()) throw errors::Error("invalid JSON");
  if (doc.is_null()) return std::nullopt;
  return doc;
}

// The elements of a JSON array, each of which `accepts` must take.
template <typename T, typename Accepts>
std::vector<T> DecodeList(const std::optional<std::string>& text, const char* element, Accepts&& accepts) {
  const auto doc = Parse(text);
  std::vector<T> out;
  if (!doc) return out;
  if (!doc->is_array()) throw errors::Error("expected a JSON array, got " + std::string(doc->type_name()));
  for (const json& v : *doc) {
    // The check has to precede get, which converts between number types: without it -1 or 1.5
    // would silently become some unsigned value.
    if (!accepts(v)) throw errors::Error(std::string("expected ") + element + ", got " + v.dump());
    out.push_back(v.get<T>());
  }
  return out;
}

// The leading decimal number of a member name.
std::uint64_t LeadingNumber(const std::string& key) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < key.size() && key[i] >= '0' && key[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(key[i] - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, digit 5 still fits
    // and gives the 64-bit maximum; digit 6 lowers the limit to 1844674407370955160 and throws.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      throw errors::Error("agent ID out of range: " + key);
    }
    value = value * 10 + digit;
  }
  if (i == 0) throw errors::Error("expected a decimal agent ID, got \"" + key + "\"");
  return value;
}

}  // namespace

std::optional<std::string> EncodeIDs(const std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return std::nullopt;
  return json(ids).dump();
}

std::vector<std::uint64_t> DecodeIDs(const std::optional<std::string>& text) {
  return DecodeList<std::uint64_t>(text, "an unsigned integer", [](const json& v) { return v.is_number_unsigned(); });
}

std::optional<std::string> EncodePortMap(const domain::forward::PortMap& ports) {
  if (ports.empty()) return std::nullopt;
  json out = json::object();
  // JSON member names are strings, so agent 7 on port 8080 is stored as {"7":8080}.
  for (const auto& [agent, port] : ports) out[std::to_string(agent)] = port;
  return out.dump();
}

// Checks all ports before it reads any key, so a document with both a bad port and a bad key
// reports the port.
domain::forward::PortMap DecodePortMap(const std::optional<std::string>& text) {
  std::optional<json> doc;
  try {
    doc = Parse(text);
    if (doc && !doc->is_object()) throw errors::Error("expected a JSON object, got " + std::string(doc->type_name()));
    if (doc) {
      for (const auto& [key, v] : doc->items()) {
        // Accepts 0 to 65535; 70000 is refused here, so the later conversion to 16 bits cannot cut
        // a value.
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max()) {
          throw errors::Error("port of \"" + key + "\" is not a port number: " + v.dump());
        }
      }
    }
  } catch (const std::exception&) {
    errors::Wrap("failed to parse chain_port_config");
  }
  domain::forward::PortMap ports;
  if (!doc) return ports;
  for (const auto& [key, v] : doc->items()) {
    std::uint64_t agent = 0;
    try {
      agent = LeadingNumber(key);
    } catch (const std::exception&) {
      errors::Wrap("failed to parse agent ID in chain_port_config");
    }
    ports[agent] = v.get<std::uint16_t>();
  }
  return ports;
}

std::optional<std::string> EncodeNames(const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  // The JSON library throws on text that is not valid UTF-8, so such a name fails here and is not
  // stored.
  return json(names).dump();
}

std::vector<std::string> DecodeNames(const std::optional<std::string>& text) {
  return DecodeList<std::string>(text, "a string", [](const json& v) { return v.is_string(); });
}

}  // namespace tavok::infrastructure::persistence::mappers::forward_json
