#pragma once

#include <string>
#include <string_view>

namespace tavok::infrastructure::auth {

// A PKCE pair for the S256 method: the verifier stays with the server until
// the code comes back; the challenge travels in the authorization address.
struct PKCEParams {
  std::string CodeVerifier;
  std::string CodeChallenge;
};

// A fresh pair: the verifier is 32 random bytes in unpadded base64url (43
// characters). Throws "failed to generate random bytes: ..." when the
// random source fails.
PKCEParams GeneratePKCEParams();

// Unpadded base64url of the SHA-256 of the verifier's text.
std::string S256CodeChallenge(std::string_view code_verifier);

}  // namespace tavok::infrastructure::auth
