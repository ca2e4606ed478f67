/*
 * Draws random bytes from OpenSSL and shapes them into hex text, bounded integers and UUIDs. Each
 * draw ends in Fill, which fills the whole buffer or throws, so callers never get partly random
 * output.
 */
#include "internal/shared/utils/random.hpp"

#include <climits>
#include <cstring>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"

namespace tavok::shared::utils {
namespace {

// RAND_bytes takes its length as an int, so a longer request is drawn in chunks of at most INT_MAX
// bytes. With n at 0 nothing is drawn.
void Fill(unsigned char* out, std::size_t n) {
  while (n > 0) {
    const int chunk = n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) {
      char reason[256] = "unknown error";
      if (unsigned long code = ERR_get_error(); code != 0) {
        ERR_error_string_n(code, reason, sizeof reason);
      }
      // Drops what is left in this thread's error queue, so a later OpenSSL call does not report
      // it as its own.
      ERR_clear_error();
      throw errors::Error(std::string("failed to generate random bytes: ") + reason);
    }
    out += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}

}  // namespace

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  Fill(reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

std::string RandomHex(std::size_t nbytes) { return HexEncode(RandomBytes(nbytes)); }

std::uint64_t RandomUniform(std::uint64_t upper) {
  if (upper == 0) throw errors::Error("random upper bound must be positive");
  // 2^64 mod upper: draws below it belong to an incomplete last block of
  // `upper` values and are thrown away.
  const std::uint64_t reject_below = (0 - upper) % upper;
  // With upper = 10, 2^64 mod 10 is 6: draws 0 to 5 are repeated and the rest split evenly by
  // remainder. A power of two rejects nothing.
  for (;;) {
    unsigned char buf[sizeof(std::uint64_t)];
    Fill(buf, sizeof buf);
    std::uint64_t value = 0;
    std::memcpy(&value, buf, sizeof value);
    if (value >= reject_below) return value % upper;
  }
}

std::string RandomUUID() {
  std::string bytes = RandomBytes(16);
  // Only the high four bits are replaced: 0xAB becomes 0x4B.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = HexEncode(bytes);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

}  // namespace tavok::shared::utils
