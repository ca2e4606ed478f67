/*
 * Turns invalidation events into JSON text for the channel and back. Decoding is strict about
 * types but lenient about absence, and every failure it detects is thrown as
 * std::invalid_argument.
 */
#include "internal/application/invalidation/invalidation.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "internal/shared/utils/json_text.hpp"

namespace tavok::application::invalidation {

namespace {

using nlohmann::json;

[[noreturn]] void InvalidField(const char* key, const json& value, const char* want) {
  throw std::invalid_argument(std::string("invalidation event: ") + key + " is " + value.type_name() + ", want " +
                              want);
}

std::string StringField(const json& j, const char* key) {
  auto it = j.find(key);
  // An explicit null counts as a missing key.
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) InvalidField(key, *it, "string");
  return it->get<std::string>();
}

}  // namespace

std::string EncodeInvalidationEvent(const InvalidationEvent& event) {
  // ordered_json keeps insertion order; plain json would sort the keys.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kind"] = event.Kind;
  j["ids"] = event.IDs;
  j["change"] = event.Change;
  j["origin"] = event.Origin;
  // Invalid UTF-8 is replaced, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

InvalidationEvent DecodeInvalidationEvent(std::string_view payload) {
  json j = shared::utils::ParseUntrustedJSON(payload);
  if (j.is_discarded()) throw std::invalid_argument("invalid JSON");
  if (!j.is_object()) InvalidField("event", j, "object");
  InvalidationEvent e;
  e.Kind = StringField(j, "kind");
  e.Change = StringField(j, "change");
  e.Origin = StringField(j, "origin");
  if (auto it = j.find("ids"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) InvalidField("ids", *it, "array");
    e.IDs.reserve(it->size());
    for (const auto& id : *it) {
      // Negative and fractional numbers fail here: [7, -1] rejects the whole event. Skipping a bad
      // id instead could leave the list empty, which means every thing of the kind.
      if (!id.is_number_unsigned()) InvalidField("ids", id, "uint64");
      e.IDs.push_back(id.get<std::uint64_t>());
    }
  }
  return e;
}

}  // namespace tavok::application::invalidation
