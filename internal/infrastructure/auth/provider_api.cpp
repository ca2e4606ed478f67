/*
 * Fetches a provider's user resource and reads typed fields from the parsed JSON.
 * FetchProviderResource returns the raw body, which is parsed elsewhere before the JSON readers
 * see it. Those share Field, which folds missing and null into one case, and WrongType, which
 * reports a mismatch.
 */
#include "internal/infrastructure/auth/provider_api.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::auth {

namespace {

using shared::errors::Error;

// The result points into the object, so it is valid only while the object lives unchanged. Null
// stands for a missing or null field.
const nlohmann::json* Field(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) throw Error(std::string("cannot read field \"") + key + "\" of a non-object");
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

[[noreturn]] void WrongType(const nlohmann::json& v, const char* key, const char* want) {
  throw Error(std::string("cannot unmarshal ") + v.type_name() + " into field \"" + key + "\" of type " + want);
}

}  // namespace

std::string FetchProviderResource(const services::HttpClient& http, const shared::Context& ctx, const std::string& url,
                                  std::vector<services::HttpHeader> headers, const std::string& what) {
  services::HttpRequest req;
  req.Method = "GET";
  req.URL = url;
  req.Headers = std::move(headers);
  req.Timeout = kUserInfoTimeout;
  services::HttpResponse resp;
  try {
    resp = http.Do(ctx, req);
  } catch (const services::InvalidRequestError&) {
    shared::errors::Wrap("failed to create request");
  } catch (const services::ResponseBodyError&) {
    shared::errors::Wrap("failed to read response body");
  } catch (const std::exception&) {
    shared::errors::Wrap("failed to get " + what);
  }
  if (resp.Status != 200) {
    throw Error("failed to get " + what + ": status " + std::to_string(resp.Status) + ", body: " + resp.Body);
  }
  // Body is a member, not a local variable, so without the move it would be copied.
  return std::move(resp.Body);
}

std::string JSONString(const nlohmann::json& object, const char* key) {
  const nlohmann::json* v = Field(object, key);
  if (v == nullptr) return {};
  if (!v->is_string()) WrongType(*v, key, "string");
  return v->get<std::string>();
}

bool JSONBool(const nlohmann::json& object, const char* key) {
  const nlohmann::json* v = Field(object, key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) WrongType(*v, key, "bool");
  return v->get<bool>();
}

std::int64_t JSONInt64(const nlohmann::json& object, const char* key) {
  const nlohmann::json* v = Field(object, key);
  if (v == nullptr) return 0;
  // The library keeps non-negative parsed integers as unsigned. They are checked first because
  // 9223372036854775808, one past the int64 maximum, would turn negative in the cast.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) WrongType(*v, key, "int64");
    return static_cast<std::int64_t>(u);
  }
  // Negative integers pass this test; a number written as 12.0 is a float and throws.
  if (!v->is_number_integer()) WrongType(*v, key, "int64");
  return v->get<std::int64_t>();
}

}  // namespace tavok::infrastructure::auth
