/*
 * Plays the provider's side of an OAuth login over loopback: a code and its verifier are exchanged
 * for an access token, which then opens the user endpoints. The test registers the client and the
 * code first, and the handlers check requests against that data. Setters and handlers share one
 * State under its mutex; handlers copy what they need and unlock before they answer. Requests are
 * recorded before they are judged, so refused ones can be inspected too.
 */
#include "tests/support/fake_oauth_provider.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "internal/infrastructure/services/http_client.hpp"
#include "internal/interfaces/http/engine.hpp"
#include "internal/interfaces/http/request_context.hpp"
#include "internal/interfaces/http/server/http_server.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::testing {

namespace {

// Written here rather than taken from the code under test.
std::string ChallengeOf(std::string_view verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  // PKCE's S256 form: the 32 raw digest bytes are encoded, not their hex text. The length is
  // passed explicitly because a digest may contain zero bytes.
  return shared::utils::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof(d)), false);
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (shared::utils::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

std::string RecordedRequest::FormValue(std::string_view key) const {
  for (const auto& [k, v] : infrastructure::services::ParseForm(body)) {
    if (k == key) return v;
  }
  return {};
}

// Shared by the provider and its handlers, which hold their own shared_ptr to it rather than a
// pointer to the provider. The mutex guards all the other fields.
struct FakeOAuthProvider::State {
  std::mutex mu;
  std::vector<RecordedRequest> requests;
  std::string client_id = "test-client";
  std::string client_secret = "test-secret";
  struct Code {
    std::string challenge;
    std::string redirect_uri;
  };
  std::map<std::string, Code> codes;
  std::string issued_token = "gho_faketoken";
  // While this is empty the user endpoints ask for no token; a good exchange or ExpectAccessToken
  // fills it.
  std::optional<std::string> expected_token;
  std::optional<ScriptedAnswer> token_answer;
  std::map<std::string, ScriptedAnswer> answers;
};

FakeOAuthProvider::FakeOAuthProvider()
    : state_(std::make_shared<State>()), engine_(std::make_shared<interfaces::http::Engine>()) {
  using interfaces::http::Context;
  auto st = state_;

  const auto record = [st](Context& c) {
    RecordedRequest r;
    r.method = c.Method();
    r.path = c.Path();
    r.raw_query = c.RawQuery();
    for (const auto& h : c.Req().headers) r.headers.emplace_back(h.name, h.value);
    r.body = c.Body();
    // The request is copied before the lock is taken, so the mutex is held just for the append. A
    // request with a delayed answer is already visible to Requests while it waits.
    std::lock_guard lock(st->mu);
    st->requests.push_back(std::move(r));
  };
  const auto answer = [](Context& c, const ScriptedAnswer& a) {
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    c.Data(a.status, a.content_type, a.body);
  };

  const auto token = [st, record, answer](Context& c) {
    record(c);
    std::unique_lock lock(st->mu);
    if (st->token_answer) {
      // Copied so that the lock can go before a possible delay; otherwise a slow answer would
      // block the setters and the other handlers. This path checks nothing, uses up no code and
      // leaves expected_token as it was.
      const ScriptedAnswer a = *st->token_answer;
      lock.unlock();
      answer(c, a);
      return;
    }
    const auto form = infrastructure::services::ParseForm(c.Body());
    const auto field = [&form](std::string_view key) {
      for (const auto& [k, v] : form) {
        if (k == key) return v;
      }
      return std::string();
    };
    std::string error;
    std::string description;
    // The first failed check decides the error: a wrong secret with an unknown code reports
    // incorrect_client_credentials. A missing field reads as "" and is compared like any other
    // value. A refused request leaves the code registered, so it can be tried again.
    if (field("grant_type") != "authorization_code") {
      error = "unsupported_grant_type";
    } else if (field("client_id") != st->client_id || field("client_secret") != st->client_secret) {
      error = "incorrect_client_credentials";
      description = "The client_id and/or client_secret passed are incorrect.";
    } else if (auto it = st->codes.find(field("code")); it == st->codes.end()) {
      error = "bad_verification_code";
      description = "The code passed is incorrect or expired.";
    } else if (field("redirect_uri") != it->second.redirect_uri) {
      error = "redirect_uri_mismatch";
    } else if (ChallengeOf(field("code_verifier")) != it->second.challenge) {
      error = "invalid_grant";
      description = "code_verifier does not match the challenge";
    } else {
      st->codes.erase(it);  // a code is good once
      // A token already expected is kept. With the defaults, the first good exchange makes the
      // user endpoints demand "Bearer gho_faketoken"; calling SetIssuedToken later changes what is
      // handed out, not what they demand.
      if (!st->expected_token) st->expected_token = st->issued_token;
    }
    const std::string issued = st->issued_token;
    lock.unlock();

    // Matters for a good answer only; errors are sent as JSON whatever the request accepts.
    const bool wants_json = c.GetHeader("Accept").find("application/json") != std::string::npos;
    if (!error.empty()) {
      c.JSON(400, nlohmann::json{{"error", error}, {"error_description", description}});
      return;
    }
    if (wants_json) {
      c.JSON(200, nlohmann::json{{"access_token", issued}, {"token_type", "bearer"}, {"scope", "user:email"}});
    } else {
      c.Data(200, "application/x-www-form-urlencoded",
             "access_token=" + infrastructure::services::QueryEscape(issued) + "&scope=user%3Aemail&token_type=bearer");
    }
  };

  const auto resource = [st, record, answer](Context& c) {
    record(c);
    std::unique_lock lock(st->mu);
    const std::optional<std::string> expected = st->expected_token;
    auto it = st->answers.find(c.Path());
    const std::optional<ScriptedAnswer> scripted =
        it == st->answers.end() ? std::nullopt : std::optional<ScriptedAnswer>(it->second);
    lock.unlock();
    // Checked before the scripted answer, so a wrong token gets 401 even on a path with nothing
    // scripted, which would otherwise give 404.
    if (expected && c.GetHeader("Authorization") != "Bearer " + *expected) {
      c.JSON(401, nlohmann::json{{"message", "Bad credentials"}});
      return;
    }
    if (!scripted) {
      c.JSON(404, nlohmann::json{{"message", "Not Found"}});
      return;
    }
    answer(c, *scripted);
  };

  engine_->POST("/login/oauth/access_token", token);
  engine_->POST("/token", token);
  engine_->GET("/user", resource);
  engine_->GET("/user/emails", resource);
  engine_->GET("/oauth2/v2/userinfo", resource);

  interfaces::http::server::Options o = TestServerOptions();
  o.worker_threads = 4;
  server_ = std::make_unique<TestServer>(engine_, o);
  port_ = server_->Port();
}

FakeOAuthProvider::~FakeOAuthProvider() = default;

std::string FakeOAuthProvider::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

infrastructure::auth::GitHubEndpoints FakeOAuthProvider::GitHub() const {
  const std::string b = BaseURL();
  return {b + "/login/oauth/authorize", b + "/login/oauth/access_token", b + "/user", b + "/user/emails"};
}

infrastructure::auth::GoogleEndpoints FakeOAuthProvider::Google() const {
  const std::string b = BaseURL();
  return {b + "/o/oauth2/auth", b + "/token", b + "/oauth2/v2/userinfo"};
}

void FakeOAuthProvider::ExpectClient(std::string client_id, std::string client_secret) {
  std::lock_guard lock(state_->mu);
  state_->client_id = std::move(client_id);
  state_->client_secret = std::move(client_secret);
}

void FakeOAuthProvider::ExpectCode(std::string code, std::string code_challenge, std::string redirect_uri) {
  std::lock_guard lock(state_->mu);
  // Registering the same code again replaces its challenge and redirect address, and makes a used
  // code valid once more.
  state_->codes[std::move(code)] = {std::move(code_challenge), std::move(redirect_uri)};
}

void FakeOAuthProvider::SetIssuedToken(std::string access_token) {
  std::lock_guard lock(state_->mu);
  state_->issued_token = std::move(access_token);
}

void FakeOAuthProvider::ExpectAccessToken(std::string access_token) {
  std::lock_guard lock(state_->mu);
  state_->expected_token = std::move(access_token);
}

void FakeOAuthProvider::SetTokenAnswer(ScriptedAnswer answer) {
  std::lock_guard lock(state_->mu);
  state_->token_answer = std::move(answer);
}

void FakeOAuthProvider::SetAnswer(const std::string& path, ScriptedAnswer answer) {
  std::lock_guard lock(state_->mu);
  state_->answers[path] = std::move(answer);
}

std::vector<RecordedRequest> FakeOAuthProvider::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<RecordedRequest> FakeOAuthProvider::RequestsTo(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : Requests()) {
    // Requests returned a copy, so moving entries out of it leaves the record itself intact. The
    // path must match exactly.
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tavok::testing
