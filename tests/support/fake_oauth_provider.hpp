#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/infrastructure/auth/github_oauth_client.hpp"
#include "internal/infrastructure/auth/google_oauth_client.hpp"
#include "tests/support/test_server.hpp"

namespace tavok::interfaces::http {
class Engine;
namespace server {
class HttpServer;
}
}  // namespace tavok::interfaces::http

namespace tavok::testing {

// One request as the fake provider received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string raw_query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (compared without case); "" when absent.
  std::string Header(std::string_view name) const;
  // A field of a form-encoded body; "" when absent.
  std::string FormValue(std::string_view key) const;
};

struct ScriptedAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Held before answering, for time-out tests.
  std::chrono::milliseconds delay{0};
};

// GitHub and Google stand-ins on 127.0.0.1, served by the project's own HTTP
// engine and server:
//
// - the token endpoints (GitHub's /login/oauth/access_token, Google's
//   /token) check a token request like a provider does: grant type, client
//   id and secret, the code, the redirect address, and the code verifier
//   against the challenge registered with ExpectCode. A good request gets
//   the access token, as JSON when the request accepts application/json
//   and form-encoded otherwise (GitHub's behaviour); a bad one gets 400 with
//   {"error": ..., "error_description": ...}. SetTokenAnswer replaces all of
//   that with a fixed answer.
// - the user endpoints (/user, /user/emails, /oauth2/v2/userinfo) answer
//   what SetAnswer scripted, 404 otherwise; when an access token was
//   issued or set with ExpectAccessToken, a request without
//   "Bearer <token>" gets 401 {"message": "Bad credentials"}.
//
// Every request is recorded.
class FakeOAuthProvider {
 public:
  FakeOAuthProvider();
  ~FakeOAuthProvider();
  FakeOAuthProvider(const FakeOAuthProvider&) = delete;
  FakeOAuthProvider& operator=(const FakeOAuthProvider&) = delete;

  // "http://127.0.0.1:<port>".
  std::string BaseURL() const;
  infrastructure::auth::GitHubEndpoints GitHub() const;
  infrastructure::auth::GoogleEndpoints Google() const;

  void ExpectClient(std::string client_id, std::string client_secret);
  // A code the token endpoint accepts, with the PKCE challenge the
  // authorization step was given and the redirect address it must repeat.
  void ExpectCode(std::string code, std::string code_challenge, std::string redirect_uri);
  // The token handed out for a good token request.
  void SetIssuedToken(std::string access_token);
  void ExpectAccessToken(std::string access_token);

  void SetTokenAnswer(ScriptedAnswer answer);
  // For "/user", "/user/emails" or "/oauth2/v2/userinfo".
  void SetAnswer(const std::string& path, ScriptedAnswer answer);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<interfaces::http::Engine> engine_;
  std::unique_ptr<TestServer> server_;
  std::uint16_t port_ = 0;
};

}  // namespace tavok::testing
