/*
 * Makes S256 PKCE pairs: random bytes become the verifier's text, and that text is hashed into the
 * challenge.
 */
#include "internal/infrastructure/auth/pkce.hpp"

#include <openssl/sha.h>

#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/random.hpp"

namespace tavok::infrastructure::auth {

namespace {
// RFC 7636 wants at least 43 verifier characters, exactly what 32 bytes encode to.
constexpr std::size_t kVerifierBytes = 32;
}  // namespace

std::string S256CodeChallenge(std::string_view code_verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Hashes the encoded text, not the raw bytes, because the provider hashes the string it
  // receives.
  SHA256(reinterpret_cast<const unsigned char*>(code_verifier.data()), code_verifier.size(), digest);
  return shared::utils::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)), false);
}

PKCEParams GeneratePKCEParams() {
  PKCEParams p;
  p.CodeVerifier = shared::utils::Base64URLEncode(shared::utils::RandomBytes(kVerifierBytes), false);
  p.CodeChallenge = S256CodeChallenge(p.CodeVerifier);
  return p;
}

}  // namespace tavok::infrastructure::auth
