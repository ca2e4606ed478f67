#pragma once

#include <cstddef>

namespace tavok::shared::config {
struct Config;
}

namespace tavok::interfaces::cli::server {

// Shortest signing key the server accepts for its access and refresh tokens
// and for forward-agent tokens.
inline constexpr std::size_t kMinJWTSecretBytes = 32;
inline constexpr std::size_t kMinForwardTokenSecretBytes = 32;

// Refuses to start with a token signing key that anyone could guess: an
// empty or short auth.jwt.secret would let a client sign its own
// administrator token, and a guessable forward.token_signing_secret would
// let anyone derive every forward agent's token. Throws errors::Error naming
// the first such key and its environment variable.
void ValidateSecrets(const shared::config::Config& cfg);

}  // namespace tavok::interfaces::cli::server
