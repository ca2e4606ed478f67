// Bearer tokens: whatever a request carries goes to the token check before
// anything else. Three inputs in one: the text as a token; a header and a
// claims text, correctly signed, so that the claims reader sees any JSON
// (and again with a member nested to the depth limit and one level past
// it); and claim values that must survive issue and check unchanged. A
// token longer than the cap or nested deeper than the limit is refused
// whatever its signature.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/infrastructure/auth/jwt_service.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/unicode_text.hpp"
#include "tests/fuzz/fuzz_target.hpp"
#include "tests/fuzz/json_depth.hpp"

namespace tavok::fuzz {

namespace {

namespace utils = ::tavok::shared::utils;
using ::tavok::infrastructure::auth::Claims;
using ::tavok::infrastructure::auth::JWTService;

constexpr std::string_view kJWTTarget = "jwt";
constexpr std::string_view kJWTFuzzSecret = "fuzz-secret-of-at-least-thirty-two-bytes";
// The longest token looked at, and how deep its header and claims may nest.
constexpr std::size_t kJWTMaxBytes = 4096;
constexpr std::size_t kJWTMaxDepth = 64;

const JWTService& FuzzJWTService() {
  static const JWTService service{std::string(kJWTFuzzSecret), 15, 7};
  return service;
}

// The check either answers with claims or throws, which the middleware
// answers with 401 whatever the error.
std::optional<Claims> VerifyOrRefuse(std::string_view token) {
  try {
    return FuzzJWTService().Verify(token);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string SignedToken(std::string_view header, std::string_view claims) {
  const std::string signing_input = utils::Base64URLEncode(header, false) + "." + utils::Base64URLEncode(claims, false);
  return signing_input + "." + utils::Base64URLEncode(utils::HMACSHA256(kJWTFuzzSecret, signing_input), false);
}

// An object text with a member nested `depth` levels deep (the object
// itself counting as one) put first; nullopt when the text does not begin
// as an object. Any other member reads as before.
std::optional<std::string> WithDeepMember(std::string_view object, std::size_t depth) {
  constexpr std::string_view kSpace = " \t\n\r";
  const std::size_t open = object.find_first_not_of(kSpace);
  if (open == std::string_view::npos || object[open] != '{') return std::nullopt;
  const std::size_t next = object.find_first_not_of(kSpace, open + 1);
  const bool empty = next != std::string_view::npos && object[next] == '}';
  std::string out(object.substr(0, open + 1));
  out += "\"~depth\":" + std::string(depth - 1, '[') + "0" + std::string(depth - 1, ']');
  if (!empty) out += ",";
  out.append(object.substr(open + 1));
  return out;
}

void CheckSignedClaims(std::string_view header, std::string_view claims_text) {
  const std::string token = SignedToken(header, claims_text);
  const auto claims = VerifyOrRefuse(token);
  // At the depth limit the verdict is the token's own; one level past it,
  // or over the length cap, the token is refused although its signature
  // holds.
  for (const bool in_header : {true, false}) {
    const std::string_view part = in_header ? header : claims_text;
    for (const std::size_t depth : {kJWTMaxDepth, kJWTMaxDepth + 1}) {
      const auto deeper = WithDeepMember(part, depth);
      if (!deeper) continue;
      const std::string nested = in_header ? SignedToken(*deeper, claims_text) : SignedToken(header, *deeper);
      const bool accepted = VerifyOrRefuse(nested).has_value();
      if (depth > kJWTMaxDepth || nested.size() > kJWTMaxBytes) {
        Expect(!accepted, kJWTTarget, "a signed token nested too deep or too long was accepted");
      } else {
        Expect(accepted == claims.has_value(), kJWTTarget, "a member within the depth limit changed the verdict");
      }
    }
  }
  if (!claims) return;
  Expect(token.size() <= kJWTMaxBytes, kJWTTarget, "a signed token over the length cap was accepted");
  // Only an HS256 header matches an HS256 signature, and what was accepted
  // says what the claims text says.
  const nlohmann::json h = nlohmann::json::parse(header, nullptr, false);
  Expect(!h.is_discarded() && h.is_object() && h.value("alg", nlohmann::json()) == "HS256", kJWTTarget,
         "a token was accepted under another header than HS256");
  const nlohmann::json c = nlohmann::json::parse(claims_text, nullptr, false);
  Expect(!c.is_discarded() && c.is_object(), kJWTTarget, "claims that are not an object were accepted");
  if (c.is_discarded() || !c.is_object()) return;
  Expect(JSONDepth(h) <= kJWTMaxDepth && JSONDepth(c) <= kJWTMaxDepth, kJWTTarget,
         "a token nested deeper than the limit was accepted");
  const auto it = c.find("user_uuid");
  Expect(it == c.end() || it->is_null() || (it->is_string() && it->get<std::string>() == claims->UserUUID), kJWTTarget,
         "user_uuid read as something else");
}

void CheckRoundTrip(std::string_view user, std::string_view session, std::string_view role) {
  const auto pair = FuzzJWTService().Generate(user, session, role);
  const auto access = VerifyOrRefuse(pair.AccessToken);
  // Claims this long never come from a real sign-in (ids and role names),
  // but even the issuer's own token is refused past the cap.
  if (pair.AccessToken.size() > kJWTMaxBytes || pair.RefreshToken.size() > kJWTMaxBytes) {
    Expect(!access || pair.AccessToken.size() <= kJWTMaxBytes, kJWTTarget, "a token over the length cap was accepted");
    Expect(!VerifyOrRefuse(pair.RefreshToken) || pair.RefreshToken.size() <= kJWTMaxBytes, kJWTTarget,
           "a token over the length cap was accepted");
    return;
  }
  Expect(access.has_value(), kJWTTarget, "an access token just issued was refused");
  if (!access) return;
  // Texts that are not UTF-8 are repaired when written; the others come
  // back as they went.
  const auto valid = [](std::string_view text) { return utils::unicode::ToValidUTF8(text) == text; };
  if (valid(user) && valid(session) && valid(role)) {
    Expect(access->UserUUID == user && access->SessionID == session && access->Role == role, kJWTTarget,
           "a claim did not survive issue and check");
  }
  Expect(access->TokenType == "access", kJWTTarget, "wrong token type");
  const auto refresh = VerifyOrRefuse(pair.RefreshToken);
  Expect(refresh && refresh->TokenType == "refresh", kJWTTarget, "a refresh token just issued was refused");
}

}  // namespace

int FuzzJWT(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = InputText(data, size);
  const bool accepted = VerifyOrRefuse(input).has_value();
  Expect(!accepted || input.size() <= kJWTMaxBytes, kJWTTarget, "a token over the length cap was accepted");

  // "header\nclaims", then the claim values split by the next newlines.
  const std::size_t first = input.find('\n');
  if (first == std::string_view::npos) return 0;
  CheckSignedClaims(input.substr(0, first), input.substr(first + 1));
  const std::string_view rest = input.substr(first + 1);
  const std::size_t second = rest.find('\n');
  if (second == std::string_view::npos) return 0;
  CheckRoundTrip(input.substr(0, first), rest.substr(0, second), rest.substr(second + 1));
  return 0;
}

}  // namespace tavok::fuzz
