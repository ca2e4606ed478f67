#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavok::shared::utils {

// Bytes from the operating system's secure random source (OpenSSL's
// RAND_bytes), safe to call from any thread. Every function here throws
// errors::Error("failed to generate random bytes: ...") when the source
// fails.
std::string RandomBytes(std::size_t n);

// Lowercase hex of `nbytes` random bytes (2 × nbytes characters).
std::string RandomHex(std::size_t nbytes);

// A uniform value in [0, upper), by rejection sampling so that no value is
// favoured. upper must be above 0 (throws errors::Error otherwise).
std::uint64_t RandomUniform(std::uint64_t upper);

// A random (version 4) UUID in its canonical 36-character lowercase form.
std::string RandomUUID();

}  // namespace tavok::shared::utils
