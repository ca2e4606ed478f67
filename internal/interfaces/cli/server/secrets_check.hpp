#pragma once

#include <cstddef>

namespace tavok::shared::config {
struct Config;
}

namespace tavok::interfaces::cli::server {

// Shortest signing key the server accepts for its access and refresh tokens.
inline constexpr std::size_t kMinJWTSecretBytes = 32;

// Refuses to start with a token signing key that anyone could guess: an
// empty or short auth.jwt.secret would let a client sign its own
// administrator token. Throws errors::Error naming the key and its
// environment variable.
void ValidateSecrets(const shared::config::Config& cfg);

}  // namespace tavok::interfaces::cli::server
