/*
 * Checks how tokens are issued, read back, refused and renewed, under a clock the tests set by
 * hand. Tokens come from the service's own Generate and from Craft, which signs any JSON through
 * OpenSSL and so can produce headers and claims the service would not write. Segment decodes one
 * part again for comparison byte for byte. Errors are compared as whole texts through ErrorOf,
 * where an empty string stands for no exception. Order matters around the clock: a token keeps the
 * time at which it was generated, whatever Advance or Set does later.
 */
#include "internal/infrastructure/auth/jwt_service.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/shared/config/config.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/errors.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::infrastructure::auth {
namespace {

using namespace std::chrono_literals;
namespace utils = ::tavok::shared::utils;

constexpr std::int64_t kIat = 1714550400;  // 2024-05-01T08:00:00Z
const std::string kSecret = "correct horse battery staple";

std::string B64(std::string_view s) { return utils::Base64URLEncode(s, false); }

// A compact token over the given JSON texts, signed with an HMAC digest.
std::string Craft(const std::string& header, const std::string& payload, const EVP_MD* md = EVP_sha256(),
                  const std::string& key = kSecret) {
  // The MAC covers the encoded text with its dot, not the JSON. The digest and key are chosen
  // apart from the header, so a caller can make a header that names one algorithm over a MAC made
  // with another.
  const std::string input = B64(header) + "." + B64(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
       mac, &len);
  // The buffer fits the largest digest; len is the size really written, 32 bytes for SHA-256 or 64
  // for SHA-512, and keeps the unused rest out of the signature.
  return input + "." + B64(std::string(reinterpret_cast<const char*>(mac), len));
}

// iat repeats nbf, so a token that starts later also claims a later issue time. The exact text
// "role":"user" is searched for by the forgery test, so spacing or role changes here break it.
std::string Payload(std::int64_t exp, std::int64_t nbf, const char* type = "access") {
  return R"({"user_uuid":"usr_AbCdEfGhIjKl","session_id":"s1","role":"user","token_type":")" + std::string(type) +
         R"(","exp":)" + std::to_string(exp) + R"(,"nbf":)" + std::to_string(nbf) + R"(,"iat":)" + std::to_string(nbf) +
         "}";
}

// The segment of a token, decoded.
std::string Segment(const std::string& token, int index) {
  // Each step moves just past the next dot: in "a.b.c" index 1 gives start 2 and end 3. The last
  // segment has no dot after it and runs to the end. The token must hold at least index dots,
  // since a failed find plus 1 wraps to 0.
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = token.find('.', start) + 1;
  const std::size_t end = token.find('.', start);
  return utils::Base64URLDecode(token.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

using ::tavok::testing::ErrorOf;

class JWTServiceTest : public ::testing::Test {
 protected:
  // The quarter second shows that claims drop the fraction: a token issued at this instant is
  // expected to carry kIat. t0 must stay declared before clock, which is initialized from it.
  const ::tavok::shared::Instant t0 = utils::ParseRFC3339("2024-05-01T08:00:00.25Z");
  testing::ManualClock clock{t0};
  // Access tokens last 15 minutes and refresh tokens 7 days, which gives the 900 and 604800
  // seconds behind the expected exp values.
  JWTService service{kSecret, 15, 7};
};

TEST_F(JWTServiceTest, GenerateWritesTheExactBytes) {
  const TokenPair pair = service.Generate("usr_AbCdEfGhIjKl", "s1", "admin");
  EXPECT_EQ(pair.ExpiresIn, 900);
  EXPECT_EQ(Segment(pair.AccessToken, 0), R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(Segment(pair.AccessToken, 1),
            R"({"user_uuid":"usr_AbCdEfGhIjKl","session_id":"s1","role":"admin","token_type":"access",)"
            R"("exp":1714551300,"nbf":1714550400,"iat":1714550400})");
  EXPECT_EQ(Segment(pair.RefreshToken, 1),
            R"({"user_uuid":"usr_AbCdEfGhIjKl","session_id":"s1","role":"admin","token_type":"refresh",)"
            R"("exp":1715155200,"nbf":1714550400,"iat":1714550400})");
  // The signature is plain HMAC-SHA256 over the first two segments.
  const std::string input = pair.AccessToken.substr(0, pair.AccessToken.rfind('.'));
  EXPECT_EQ(Segment(pair.AccessToken, 2), utils::HMACSHA256(kSecret, input));
  // Same claims in the same second: the same token.
  clock.Advance(700ms);
  // The clock went from .25 to .95 of the same second, so the claims, and with them the signature,
  // stay equal. A step of 800 ms would reach the next second and change the token.
  EXPECT_EQ(service.Generate("usr_AbCdEfGhIjKl", "s1", "admin").AccessToken, pair.AccessToken);
}

TEST_F(JWTServiceTest, StringsAreEscapedAsOtherIssuersDo) {
  const TokenPair pair = service.Generate("usr_x", "s\"1", "<a&b>\n");
  EXPECT_EQ(Segment(pair.AccessToken, 1),
            R"({"user_uuid":"usr_x","session_id":"s\"1","role":"\u003ca\u0026b\u003e\n","token_type":"access",)"
            R"("exp":1714551300,"nbf":1714550400,"iat":1714550400})");
  EXPECT_EQ(service.Verify(pair.AccessToken).Role, "<a&b>\n");
}

TEST_F(JWTServiceTest, VerifyReturnsTheClaims) {
  const TokenPair pair = service.Generate("usr_AbCdEfGhIjKl", "s1", "user");
  const Claims access = service.Verify(pair.AccessToken);
  EXPECT_EQ(access.UserUUID, "usr_AbCdEfGhIjKl");
  EXPECT_EQ(access.SessionID, "s1");
  EXPECT_EQ(access.Role, "user");
  EXPECT_EQ(access.TokenType, "access");
  EXPECT_EQ(access.ExpiresAt, kIat + 900);
  EXPECT_EQ(access.NotBefore, kIat);
  EXPECT_EQ(access.IssuedAt, kIat);
  // A refresh token passes Verify too: the type is the caller's to check.
  EXPECT_EQ(service.Verify(pair.RefreshToken).TokenType, "refresh");
}

TEST_F(JWTServiceTest, ExpiryAndNotBeforeHaveNoLeeway) {
  const std::string token = service.Generate("usr_x", "s1", "user").AccessToken;
  const std::string nbf_ahead = Craft(R"({"alg":"HS256","typ":"JWT"})", Payload(kIat + 3600, kIat + 1));
  const std::string no_exp = Craft(R"({"alg":"HS256","typ":"JWT"})", R"({"user_uuid":"usr_x","nbf":1714550400})");
  // t0 - 250ms is kIat exactly, so the limits are counted from the whole second. exp is exclusive:
  // one nanosecond before 08:15:00 passes and 08:15:00 itself is refused. nbf is inclusive: the
  // token is accepted from the second it names. A token without exp does not expire, even a year
  // on.
  const struct {
    const char* what;
    const std::string& token;
    ::tavok::shared::Instant now;
    const char* error;
  } cases[] = {
      {"issued now", token, t0, ""},
      {"last instant", token, t0 - 250ms + 900s - 1ns, ""},
      {"second of exp", token, t0 - 250ms + 900s, "failed to parse token: token has invalid claims: token is expired"},
      {"after exp", token, t0 + 1h, "failed to parse token: token has invalid claims: token is expired"},
      {"nbf ahead", nbf_ahead, t0, "failed to parse token: token has invalid claims: token is not valid yet"},
      {"nbf reached", nbf_ahead, t0 - 250ms + 1s, ""},
      {"no exp", no_exp, t0 + 24h * 365, ""},
  };
  for (const auto& c : cases) {
    // Every row sets its own time, so the rows don't depend on their order, and the clock may go
    // backwards between them.
    clock.Set(c.now);
    EXPECT_EQ(ErrorOf([&] { service.Verify(c.token); }), c.error) << c.what;
  }
}

TEST_F(JWTServiceTest, RefusesForgedAndBrokenTokens) {
  const std::string token = service.Generate("usr_x", "s1", "user").AccessToken;
  const std::string header = token.substr(0, token.find('.'));
  // A genuine signature, but made for the payload that Generate wrote. Joined to another payload
  // it has the right form and still fails the check.
  const std::string signature = token.substr(token.rfind('.') + 1);
  const std::string admin_payload = Payload(kIat + 900, kIat);
  std::string promoted = admin_payload;
  // 13 is the length of "role":"user" with its quotes and colon; a different role text in Payload
  // needs a different count.
  promoted.replace(promoted.find(R"("role":"user")"), 13, R"("role":"admin")");

  const std::string bad_sig = "failed to parse token: token signature is invalid: signature is invalid";
  // The expected texts also fix which check speaks first. The payload that is not JSON carries a
  // signature that doesn't fit it, yet the decoding error is reported, so claims are decoded
  // before the signature is compared. Likewise "none" with an empty signature is refused for its
  // algorithm, not for the signature.
  const struct {
    const char* what;
    std::string token;
    std::string error;
  } cases[] = {
      {"other secret", Craft(R"({"alg":"HS256","typ":"JWT"})", admin_payload, EVP_sha256(), "other secret"), bad_sig},
      {"changed payload", header + "." + B64(promoted) + "." + signature, bad_sig},
      {"alg none", B64(R"({"alg":"none","typ":"JWT"})") + "." + B64(admin_payload) + ".",
       "failed to parse token: unexpected signing method: none"},
      // An RS256 header over an HMAC made with the secret: the classic
      // algorithm confusion.
      {"alg RS256", Craft(R"({"alg":"RS256","typ":"JWT"})", admin_payload),
       "failed to parse token: unexpected signing method: RS256"},
      {"alg ES256", Craft(R"({"alg":"ES256","typ":"JWT"})", admin_payload),
       "failed to parse token: unexpected signing method: ES256"},
      {"no alg", Craft(R"({"typ":"JWT"})", admin_payload), "failed to parse token: unexpected signing method: <nil>"},
      {"two segments", header + "." + B64(admin_payload),
       "failed to parse token: token is malformed: token contains an invalid number of segments"},
      {"four segments", token + ".x",
       "failed to parse token: token is malformed: token contains an invalid number of segments"},
      {"payload not JSON", header + "." + B64("not json") + "." + signature,
       "failed to parse token: token is malformed: could not JSON decode claims"},
      {"claim of the wrong type", Craft(R"({"alg":"HS256"})", R"({"user_uuid":5})"),
       "failed to parse token: token is malformed: could not JSON decode claim user_uuid"},
      {"empty", "", "failed to parse token: token is malformed: token contains an invalid number of segments"},
  };
  for (const auto& c : cases) {
    const std::string error = ErrorOf([&] { service.Verify(c.token); });
    EXPECT_EQ(error, c.error) << c.what;
  }
}

// The header and claims are read before the signature can be checked, so
// anyone may send them: a long token is refused unread, and a signed one
// whose JSON nests deeper than outside JSON may is refused too.
TEST_F(JWTServiceTest, BoundsWhatItReadsBeforeTheSignature) {
  const std::string header = R"({"alg":"HS256","typ":"JWT"})";
  const auto claims = [](const std::string& extra) {
    std::string p = Payload(kIat + 900, kIat);
    // Inserting at size() - 1 puts the extra text just before the closing brace, so it becomes the
    // last member and the JSON stays valid.
    p.insert(p.size() - 1, "," + extra);
    return p;
  };
  const auto nested = [](std::size_t arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); };
  // A token of claims padded by a string of n bytes.
  const auto padded = [&](std::size_t n) { return Craft(header, claims(R"("pad":")" + std::string(n, 'p') + "\"")); };
  // Base64 turns three bytes into four characters, so one more byte of padding adds one or two
  // characters to the token. The loop therefore searches for the largest n that still fits in 4096
  // instead of computing it.
  std::size_t n = 0;
  while (padded(n + 1).size() <= 4096) ++n;
  const std::string longest = padded(n), too_long = padded(n + 1);

  const std::string deep_claims = "failed to parse token: token is malformed: could not JSON decode claims";
  // The outer object counts as a level, so 64 arrays inside it make 65. Those rows are short
  // enough to reach the JSON reader and fail on depth; the row with 45000 arrays is far over 4096
  // bytes and must fail on length first.
  const struct {
    const char* what;
    std::string token;
    std::string error;  // "" when accepted
  } cases[] = {
      // The claims object and 63 arrays inside it: 64 levels.
      {"claims 64 levels deep", Craft(header, claims(R"("x":)" + nested(63))), ""},
      {"claims 65 levels deep", Craft(header, claims(R"("x":)" + nested(64))), deep_claims},
      {"claims 45000 levels deep", Craft(header, claims(R"("x":)" + nested(45000))),
       "failed to parse token: token is malformed: token is too long"},
      {"header 65 levels deep", Craft(R"({"alg":"HS256","x":)" + nested(64) + "}", Payload(kIat + 900, kIat)),
       "failed to parse token: token is malformed: could not JSON decode header"},
      {"4096 bytes at most", longest, ""},
      {"one step longer", too_long, "failed to parse token: token is malformed: token is too long"},
      {"60 KB of brackets, unsigned", B64(header) + "." + B64(nested(22000)) + ".x",
       "failed to parse token: token is malformed: token is too long"},
  };
  // Guards the two boundary rows: if the claims grew until even an unpadded token passed the
  // limit, n would stay 0 and longest would no longer be a token that fits.
  EXPECT_LE(longest.size(), 4096u);
  EXPECT_GT(too_long.size(), 4096u);
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] { service.Verify(c.token); }), c.error) << c.what << " (" << c.token.size() << " bytes)";
  }
}

TEST_F(JWTServiceTest, AcceptsTheWholeHMACFamily) {
  // The alg text and the digest have to change together, because Craft does not tie them: an HS384
  // header over a SHA-256 MAC would fail on its signature. Refresh is called as well, to show that
  // renewal takes the same family.
  for (const auto& [alg, md] : {std::pair{"HS384", EVP_sha384()}, std::pair{"HS512", EVP_sha512()}}) {
    const std::string token =
        Craft(std::string(R"({"alg":")") + alg + R"(","typ":"JWT"})", Payload(kIat + 900, kIat, "refresh"), md);
    EXPECT_EQ(service.Verify(token).TokenType, "refresh") << alg;
    EXPECT_EQ(service.Refresh(token).empty(), false) << alg;
  }
}

TEST_F(JWTServiceTest, Refresh) {
  const TokenPair pair = service.Generate("usr_AbCdEfGhIjKl", "s1", "admin");
  // A valid access token is refused for its type, with a message of its own. What Verify refuses
  // keeps Verify's text behind the prefix "invalid refresh token: ".
  EXPECT_EQ(ErrorOf([&] { service.Refresh(pair.AccessToken); }), "token is not a refresh token");
  EXPECT_EQ(ErrorOf([&] { service.Refresh("garbage"); }),
            "invalid refresh token: failed to parse token: token is malformed: token contains an invalid number of "
            "segments");

  clock.Advance(1h);  // the new token counts from now
  const std::string first = service.Refresh(pair.RefreshToken);
  clock.Advance(500ms);
  EXPECT_EQ(service.Refresh(pair.RefreshToken), first);
  // User, session and role come from the refresh token, while the type and times are new:
  // 1714550400 + 3600 gives 1714554000 for nbf and iat, and 900 more gives exp. The 500 ms step
  // before the second call stays within that second, so both results are equal.
  EXPECT_EQ(Segment(first, 1),
            R"({"user_uuid":"usr_AbCdEfGhIjKl","session_id":"s1","role":"admin","token_type":"access",)"
            R"("exp":1714554900,"nbf":1714554000,"iat":1714554000})");
  const Claims claims = service.Verify(first);
  EXPECT_EQ(claims.TokenType, "access");

  // The refresh token ends at kIat plus 7 days, and t0 lies 250 ms after kIat, so this instant is
  // just past the end.
  clock.Set(t0 + 7 * 24h);
  EXPECT_EQ(ErrorOf([&] { service.Refresh(pair.RefreshToken); }),
            "invalid refresh token: failed to parse token: token has invalid claims: token is expired");
}

TEST_F(JWTServiceTest, EmptySecretIsRefused) {
  // Construction accepts the empty secret; the refusal comes when a token is signed or checked.
  const JWTService unkeyed("", 15, 7);
  EXPECT_EQ(ErrorOf([&] { unkeyed.Generate("usr_x", "s1", "user"); }), "failed to sign access token: key is invalid");
  // This token is correctly signed with the empty key, so comparing MACs alone would accept it.
  // The key itself has to be refused.
  EXPECT_EQ(ErrorOf([&] { unkeyed.Verify(Craft(R"({"alg":"HS256"})", Payload(kIat + 900, kIat), EVP_sha256(), "")); }),
            "failed to parse token: token signature is invalid: key is invalid");
}

TEST_F(JWTServiceTest, FromConfiguration) {
  ::tavok::shared::config::JWTConfig config;
  config.Secret = kSecret;
  config.AccessExpMinutes = 60;
  config.RefreshExpDays = 30;
  const JWTService configured = JWTService::NewJWTService(config);
  const TokenPair pair = configured.Generate("usr_x", "s1", "user");
  EXPECT_EQ(pair.ExpiresIn, 3600);
  // The lifetimes come from the settings: 60 minutes is 3600 seconds, and 30 days are counted as
  // 86400 seconds each.
  EXPECT_EQ(configured.Verify(pair.RefreshToken).ExpiresAt, kIat + 30 * 86400);
  // Same secret, so each service reads the other's tokens.
  EXPECT_NO_THROW(service.Verify(pair.AccessToken));
}

}  // namespace
}  // namespace tavok::infrastructure::auth
