#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/infrastructure/services/http_client.hpp"

namespace tavok::infrastructure::auth {

// What the providers' user APIs get per request.
inline constexpr std::chrono::seconds kUserInfoTimeout{30};

// GETs a provider API address and returns the body of a 200 answer. Each
// failure names its step: "failed to create request: ...", "failed to get
// <what>: ..." (transport), "failed to get <what>: status %d, body: %s"
// (any status but 200, with the body as sent), "failed to read response
// body: ...".
std::string FetchProviderResource(const services::HttpClient& http, const shared::Context& ctx, const std::string& url,
                                  std::vector<services::HttpHeader> headers, const std::string& what);

// Reading provider JSON the lenient way the providers expect: a missing or
// null field is empty (false, 0); a field of another type throws
// errors::Error naming it.
std::string JSONString(const nlohmann::json& object, const char* key);
bool JSONBool(const nlohmann::json& object, const char* key);
std::int64_t JSONInt64(const nlohmann::json& object, const char* key);

}  // namespace tavok::infrastructure::auth
