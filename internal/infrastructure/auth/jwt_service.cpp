/*
 * Issues and checks JSON Web Tokens signed with a shared secret. Generate makes an access and a
 * refresh token from the same identity, differing in type and expiry, and both pass through Sign.
 * Verify takes a token apart, checks its signature and then its times, and returns the claims;
 * Refresh builds on it to turn a refresh token into a new access token. The service holds only the
 * secret and the two lifetimes and keeps no record of issued tokens, so a token's validity rests
 * on its own content and the clock.
 */
#include "internal/infrastructure/auth/jwt_service.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/escape.hpp"
#include "internal/shared/utils/json_text.hpp"

namespace tavok::infrastructure::auth {

namespace {

using ::tavok::shared::errors::Error;

// Fixed text that must agree with the digest used in Sign: Verify picks its digest from the "alg"
// written here.
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::string_view kAccess = "access";
constexpr std::string_view kRefresh = "refresh";
constexpr std::int64_t kSecondsPerMinute = 60;
constexpr std::int64_t kSecondsPerDay = 86400;
// The longest token looked at. The tokens issued here are about 300 bytes;
// anything far longer is refused before a byte of it is decoded, since the
// header and claims are read before the signature can be checked.
constexpr std::size_t kMaxTokenBytes = 4096;

// On overflow the true sign decides the end of the range: a lifetime of the largest int64 in
// minutes times 60 gives the largest int64, not a wrapped negative value.
std::int64_t SaturatingMul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return r;
}

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) {
    // Addition overflows only when both operands have the same sign, so the sign of b alone tells
    // the direction.
    return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return r;
}

// A JSON string byte for byte as other issuers of the token write it:
// HTML-significant characters and the two line separators escaped, invalid
// UTF-8 replaced.
void AppendJSONString(std::string& out, std::string_view s) {
  ::tavok::shared::utils::AppendEscaped(out, s, ::tavok::shared::utils::kJSONForTokens);
}

// Writes the claims in a fixed key order, so equal claims give equal text. A time that is not set
// is left out entirely, and TimeClaim reads it back as absent.
std::string PayloadJSON(const Claims& claims) {
  std::string out = "{";
  const auto key = [&](std::string_view name) {
    // The text starts as "{", so a length above 1 means a member has been written and a comma is
    // due.
    if (out.size() > 1) out += ',';
    out += '"';
    out += name;
    out += "\":";
  };
  key("user_uuid");
  AppendJSONString(out, claims.UserUUID);
  key("session_id");
  AppendJSONString(out, claims.SessionID);
  key("role");
  AppendJSONString(out, claims.Role);
  key("token_type");
  AppendJSONString(out, claims.TokenType);
  if (claims.ExpiresAt) {
    key("exp");
    out += std::to_string(*claims.ExpiresAt);
  }
  if (claims.NotBefore) {
    key("nbf");
    out += std::to_string(*claims.NotBefore);
  }
  if (claims.IssuedAt) {
    key("iat");
    out += std::to_string(*claims.IssuedAt);
  }
  out += '}';
  return out;
}

// The match is exact and case-sensitive; a null result means the algorithm is not accepted.
const EVP_MD* DigestFor(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Returns the raw digest, 32 bytes for SHA-256. It may hold zero bytes, hence the string is built
// with an explicit length.
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view text) {
  if (key.empty()) throw Error("key is invalid");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
           text.size(), digest, &len) == nullptr) {
    throw Error("failed to compute HMAC");
  }
  return std::string(reinterpret_cast<const char*>(digest), len);
}

// Gives the failures found in Verify and its helpers the same "failed to parse token" context. It
// never returns, which lets the helpers end on it without a value.
[[noreturn]] void Fail(const std::string& reason) {
  ::tavok::shared::errors::Wrap("failed to parse token", std::make_exception_ptr(Error(reason)));
}

// Segments are unpadded base64url.
std::string DecodeSegment(std::string_view segment, const char* what) {
  try {
    // Refused before decoding, to match the unpadded form that Sign writes.
    if (segment.find('=') != std::string_view::npos) throw Error("illegal base64 data: padding");
    return ::tavok::shared::utils::Base64URLDecode(segment);
  } catch (const std::exception& e) {
    Fail(std::string("token is malformed: could not base64 decode ") + what + ": " + e.what());
  }
}

nlohmann::json DecodeObject(std::string_view segment, const char* what) {
  const std::string text = DecodeSegment(segment, what);
  // Unsigned yet: nested no deeper than any JSON from outside.
  nlohmann::json value = ::tavok::shared::utils::ParseUntrustedJSON(text);
  // Text that does not parse and valid JSON of another kind, such as [1], end in the same error.
  if (value.is_discarded() || !value.is_object()) {
    Fail(std::string("token is malformed: could not JSON decode ") + what);
  }
  return value;
}

// A missing or null claim reads as empty text; a value of another type makes the token malformed.
std::string StringClaim(const nlohmann::json& payload, const char* name) {
  const auto it = payload.find(name);
  if (it == payload.end() || it->is_null()) return {};
  if (!it->is_string()) Fail(std::string("token is malformed: could not JSON decode claim ") + name);
  return it->get<std::string>();
}

// A NumericDate: any JSON number, fractions cut towards zero.
std::optional<std::int64_t> TimeClaim(const nlohmann::json& payload, const char* name) {
  const auto it = payload.find(name);
  if (it == payload.end() || it->is_null()) return std::nullopt;
  // The library also counts unsigned numbers as integers, so they are excluded here and
  // range-checked below; a plain cast would turn huge values negative.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
  }
  if (it->is_number_float()) {
    // For example 1700000000.9 becomes 1700000000, and -1.5 becomes -1.
    const double v = std::trunc(it->get<double>());
    // Converting a double outside the int64 range is undefined, so values are clamped at 9.2e18, a
    // little under the real limit of about 9.22e18.
    if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
  }
  Fail(std::string("token is malformed: could not JSON decode claim ") + name);
}

// Serves both the digest lookup and the error text. A missing "alg" gives "<nil>" and a value that
// is no string gives its JSON form; neither names a known digest.
std::string AlgText(const nlohmann::json& header) {
  const auto it = header.find("alg");
  if (it == header.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

// Takes its values unchecked: an empty secret shows only when a token is signed or verified.
JWTService::JWTService(std::string secret, std::int64_t access_exp_minutes, std::int64_t refresh_exp_days)
    : secret_(std::move(secret)), access_exp_minutes_(access_exp_minutes), refresh_exp_days_(refresh_exp_days) {}

JWTService JWTService::NewJWTService(const ::tavok::shared::config::JWTConfig& config) {
  return JWTService(config.Secret, config.AccessExpMinutes, config.RefreshExpDays);
}

// The signature covers the encoded text "header.payload", not the JSON, so Verify can check the
// bytes as they arrived.
std::string JWTService::Sign(const Claims& claims) const {
  const std::string signing_input = ::tavok::shared::utils::Base64URLEncode(kHeader, false) + "." +
                                    ::tavok::shared::utils::Base64URLEncode(PayloadJSON(claims), false);
  // An empty key would let anyone mint tokens; refuse to sign with one.
  const std::string signature = Hmac(EVP_sha256(), secret_, signing_input);
  return signing_input + "." + ::tavok::shared::utils::Base64URLEncode(signature, false);
}

// With lifetimes of 15 minutes and 7 days and a clock at 1700000000, the access token expires at
// 1700000900, the refresh token at 1700604800, and ExpiresIn is 900.
TokenPair JWTService::Generate(std::string_view user_sid, std::string_view session_id, std::string_view role) const {
  // Read once, so both tokens start at the same second.
  const std::int64_t now = ::tavok::shared::biztime::NowUnix();
  // The values are matched by position: the three last ones are expiry, not-before and issued-at.
  Claims access{std::string(user_sid),
                std::string(session_id),
                std::string(role),
                std::string(kAccess),
                SaturatingAdd(now, SaturatingMul(access_exp_minutes_, kSecondsPerMinute)),
                now,
                now};
  Claims refresh{std::string(user_sid),
                 std::string(session_id),
                 std::string(role),
                 std::string(kRefresh),
                 SaturatingAdd(now, SaturatingMul(refresh_exp_days_, kSecondsPerDay)),
                 now,
                 now};
  TokenPair pair;
  try {
    pair.AccessToken = Sign(access);
  } catch (...) {
    ::tavok::shared::errors::Wrap("failed to sign access token");
  }
  try {
    pair.RefreshToken = Sign(refresh);
  } catch (...) {
    ::tavok::shared::errors::Wrap("failed to sign refresh token");
  }
  pair.ExpiresIn = SaturatingMul(access_exp_minutes_, kSecondsPerMinute);
  return pair;
}

// Accepts tokens of either type; a caller that needs one kind must look at TokenType, as Refresh
// does. Malformed content is reported first, then the algorithm, the signature and last the times.
Claims JWTService::Verify(std::string_view token) const {
  if (token.size() > kMaxTokenBytes) Fail("token is malformed: token is too long");
  const std::size_t first = token.find('.');
  // In "a.b.c" the dots are at 1 and 3, so the payload is the one character from position 2. With
  // no first dot, second is npos too and the next test refuses the token.
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    Fail("token is malformed: token contains an invalid number of segments");
  }
  const std::string_view header_part = token.substr(0, first);
  const std::string_view payload_part = token.substr(first + 1, second - first - 1);
  const std::string_view signature_part = token.substr(second + 1);

  const nlohmann::json header = DecodeObject(header_part, "header");
  const nlohmann::json payload = DecodeObject(payload_part, "claims");
  Claims claims{StringClaim(payload, "user_uuid"),  StringClaim(payload, "session_id"), StringClaim(payload, "role"),
                StringClaim(payload, "token_type"), TimeClaim(payload, "exp"),          TimeClaim(payload, "nbf"),
                TimeClaim(payload, "iat")};

  // Only the HMAC family is accepted: "none" or a public-key algorithm named
  // in the header must never make the secret act as something else.
  const std::string alg = AlgText(header);
  const EVP_MD* md = DigestFor(alg);
  if (md == nullptr) Fail("unexpected signing method: " + alg);

  const std::string signature = DecodeSegment(signature_part, "signature");
  std::string expected;
  try {
    // Computed over the received text up to the second dot; claims written out anew could differ
    // in spacing or key order and would not match.
    expected = Hmac(md, secret_, token.substr(0, second));
  } catch (const std::exception& e) {
    Fail(std::string("token signature is invalid: ") + e.what());
  }
  if (!::tavok::shared::utils::ConstantTimeEquals(expected, signature)) {
    Fail("token signature is invalid: signature is invalid");
  }

  // Whole seconds: now < exp exactly when floor(now) < exp, for an integer
  // exp, and likewise for nbf. No leeway.
  const std::int64_t now = ::tavok::shared::biztime::NowUnix();
  // A token with exp 1000 passes at 999 and is refused at 1000, while one with nbf 1000 passes
  // from 1000 on. An absent claim skips its test.
  if (claims.ExpiresAt && now >= *claims.ExpiresAt) Fail("token has invalid claims: token is expired");
  if (claims.NotBefore && now < *claims.NotBefore) Fail("token has invalid claims: token is not valid yet");
  return claims;
}

// Returns an access token only; the refresh token stays usable until its own expiry. User, session
// and role are copied from it and not looked up again.
std::string JWTService::Refresh(std::string_view refresh_token) const {
  Claims claims;
  try {
    claims = Verify(refresh_token);
  } catch (...) {
    ::tavok::shared::errors::Wrap("invalid refresh token");
  }
  // Checked after Verify, so the type comes from signed claims. It also refuses a token without a
  // type, which reads as empty.
  if (claims.TokenType != kRefresh) throw Error("token is not a refresh token");
  const std::int64_t now = ::tavok::shared::biztime::NowUnix();
  Claims access{claims.UserUUID,
                claims.SessionID,
                claims.Role,
                std::string(kAccess),
                SaturatingAdd(now, SaturatingMul(access_exp_minutes_, kSecondsPerMinute)),
                now,
                now};
  try {
    return Sign(access);
  } catch (...) {
    ::tavok::shared::errors::Wrap("failed to sign new access token");
  }
}

}  // namespace tavok::infrastructure::auth
