/*
 * Builds the provider's authorization address and later trades the returned code for an access
 * token. AuthCodeURL only assembles text from the settings, while Exchange makes one POST through
 * the HTTP client and hands the answer to ReadTokenAnswer, which picks a parser by media type.
 * Exchange then judges the result in a fixed order: the provider's error, the HTTP status, a
 * missing token. The verifier given to Exchange must be the one whose challenge went into the
 * address.
 */
#include "internal/infrastructure/auth/oauth2_config.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "internal/infrastructure/services/http_client.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::infrastructure::auth {

namespace {

using services::EncodeForm;
using services::HttpClient;
using services::HttpRequest;
using shared::errors::Error;

// "application/json; charset=utf-8" -> "application/json".
std::string MediaType(std::string_view content_type) {
  // With no ';' present, find returns npos and substr keeps the whole text.
  content_type = content_type.substr(0, content_type.find(';'));
  while (!content_type.empty() && content_type.front() == ' ') content_type.remove_prefix(1);
  while (!content_type.empty() && content_type.back() == ' ') content_type.remove_suffix(1);
  // Media types are case-insensitive, so "Text/Plain" has to match the lower-case names compared
  // in ReadTokenAnswer.
  return ::tavok::shared::utils::ToLowerASCII(content_type);
}

// The fields of a token answer that matter here.
struct TokenAnswer {
  std::string AccessToken;
  std::string Error;
  std::string ErrorDescription;
};

// A value that is not a string reads as empty, just like a missing key: {"error": 5} counts as no
// error, and Exchange goes on to its status and token checks.
std::string StringField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

TokenAnswer ReadTokenAnswer(const services::HttpResponse& resp) {
  TokenAnswer a;
  const std::string media = MediaType(resp.Header("Content-Type"));
  if (media == "application/x-www-form-urlencoded" || media == "text/plain") {
    for (auto& [k, v] : services::ParseForm(resp.Body)) {
      // The first value of a repeated key wins, as in a query string.
      if (k == "access_token" && a.AccessToken.empty()) a.AccessToken = v;
      if (k == "error" && a.Error.empty()) a.Error = v;
      if (k == "error_description" && a.ErrorDescription.empty()) a.ErrorDescription = v;
    }
    return a;
  }
  // Any other media type is tried as JSON, so a body that is not JSON throws here.
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(resp.Body);
  } catch (const std::exception& e) {
    throw Error(std::string("oauth2: cannot parse json: ") + e.what());
  }
  // Valid JSON such as [] or "ok" parses but has no fields to read.
  if (!j.is_object()) throw Error("oauth2: cannot parse json: token response is not an object");
  a.AccessToken = StringField(j, "access_token");
  a.Error = StringField(j, "error");
  a.ErrorDescription = StringField(j, "error_description");
  return a;
}

std::string JoinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

}  // namespace

OAuth2Config::OAuth2Config(Settings settings, std::shared_ptr<const HttpClient> http)
    : settings_(std::move(settings)), http_(std::move(http)) {
  // Exchange dereferences the client unchecked, so it must never stay null.
  if (!http_) http_ = std::make_shared<const HttpClient>();
}

std::string OAuth2Config::AuthCodeURL(const std::string& state, const std::string& code_challenge,
                                      const std::vector<std::pair<std::string, std::string>>& extra) const {
  std::vector<std::pair<std::string, std::string>> params = {
      {"response_type", "code"},
      {"client_id", settings_.ClientID},
      {"redirect_uri", settings_.RedirectURL},
      {"scope", JoinScopes(settings_.Scopes)},
      {"state", state},
      {"code_challenge", code_challenge},
      {"code_challenge_method", "S256"},
  };
  // Extra parameters are appended, not merged: a name already in the list is sent twice.
  params.insert(params.end(), extra.begin(), extra.end());
  // An endpoint that already carries a query, such as "/auth?x=1", is continued with '&'.
  const char sep = settings_.AuthURL.find('?') == std::string::npos ? '?' : '&';
  return settings_.AuthURL + sep + EncodeForm(params);
}

std::string OAuth2Config::Exchange(const shared::Context& ctx, const std::string& code,
                                   const std::string& code_verifier) const {
  HttpRequest req;
  req.Method = "POST";
  req.URL = settings_.TokenURL;
  // Without this GitHub answers in form encoding; both are read anyway.
  req.Headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  req.Body = EncodeForm({
      {"grant_type", "authorization_code"},
      {"code", code},
      {"redirect_uri", settings_.RedirectURL},
      {"client_id", settings_.ClientID},
      {"client_secret", settings_.ClientSecret},
      {"code_verifier", code_verifier},
  });
  const services::HttpResponse resp = http_->Do(ctx, req);
  const bool ok_status = resp.Status >= 200 && resp.Status < 300;

  TokenAnswer answer;
  try {
    answer = ReadTokenAnswer(resp);
  } catch (const Error&) {
    // An unreadable body is the real failure only under a 2xx status. For others, such as a 502
    // with an HTML page, the parse error is dropped and the status and body are reported below.
    if (ok_status) throw;
  }
  // Tested before the status, so an error sent with status 200 is still thrown as the provider's
  // own. An "invalid_grant" described as "expired" gives: oauth2: "invalid_grant" "expired".
  if (!answer.Error.empty()) {
    std::string text = "oauth2: \"" + answer.Error + "\"";
    if (!answer.ErrorDescription.empty()) text += " \"" + answer.ErrorDescription + "\"";
    throw Error(text);
  }
  if (!ok_status) {
    throw Error("oauth2: cannot fetch token: status " + std::to_string(resp.Status) + ", body: " + resp.Body);
  }
  if (answer.AccessToken.empty()) throw Error("oauth2: server response missing access_token");
  return answer.AccessToken;
}

}  // namespace tavok::infrastructure::auth
