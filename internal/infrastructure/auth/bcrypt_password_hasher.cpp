#include "internal/infrastructure/auth/bcrypt_password_hasher.hpp"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"

namespace tavok::infrastructure::auth {

namespace {

using ::tavok::shared::errors::Error;

constexpr int kMinCost = 4;
constexpr int kMaxCost = 31;
constexpr int kDefaultCost = 10;
// bcrypt's key schedule reads no further; libxcrypt would ignore the rest.
constexpr std::size_t kMaxPasswordBytes = 72;

// crypt_rn reads a C string: anything after a NUL byte would be dropped
// silently, as would anything past 72 bytes.
const char* Unhashable(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return "bcrypt: password length exceeds 72 bytes";
  if (password.find('\0') != std::string_view::npos) return "bcrypt: password contains a NUL byte";
  return nullptr;
}

bool HasSupportedPrefix(std::string_view hash) {
  return hash.size() > 4 && hash.substr(0, 2) == "$2" && hash[3] == '$' &&
         (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y');
}

// crypt_rn with a work area of its own (crypt_data is about 32 KiB: kept off
// the stack of request threads). Empty when libxcrypt refuses the setting.
std::string Crypt(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_rn(password.c_str(), setting.c_str(), data.get(), static_cast<int>(sizeof(crypt_data)));
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

}  // namespace

int EffectiveBcryptCost(std::int64_t configured) {
  return configured >= kMinCost && configured <= kMaxCost ? static_cast<int>(configured) : kDefaultCost;
}

BcryptPasswordHasher::BcryptPasswordHasher(std::int64_t configured_cost)
    : cost_(EffectiveBcryptCost(configured_cost)) {}

std::string BcryptPasswordHasher::Hash(std::string_view password) const {
  try {
    if (const char* reason = Unhashable(password)) throw Error(reason);
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes given: libxcrypt draws the salt from the OS source.
    if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost_), nullptr, 0, setting,
                         static_cast<int>(sizeof setting)) == nullptr) {
      throw Error(std::string("cannot make a salt: ") + std::strerror(errno));
    }
    std::string hash = Crypt(std::string(password), setting);
    if (hash.empty()) throw Error(std::string("hashing failed: ") + std::strerror(errno));
    return hash;
  } catch (...) {
    ::tavok::shared::errors::Wrap("failed to generate password hash");
  }
}

void BcryptPasswordHasher::Verify(std::string_view password, std::string_view hash) const {
  // A password that Hash would refuse can match no hash made by it; letting
  // libxcrypt cut it short would accept a longer text than the one set.
  if (Unhashable(password) != nullptr || !HasSupportedPrefix(hash)) throw Error("password verification failed");
  const std::string computed = Crypt(std::string(password), std::string(hash));
  if (computed.empty() || !::tavok::shared::utils::ConstantTimeEquals(computed, hash)) {
    throw Error("password verification failed");
  }
}

}  // namespace tavok::infrastructure::auth
