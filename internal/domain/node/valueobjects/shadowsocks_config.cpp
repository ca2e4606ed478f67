/*
 * Builds the cipher and plugin values of a Shadowsocks node and writes them in the forms its share
 * link needs. Both are checked once, on creation, and the link methods rely on that without
 * testing again.
 */
#include "internal/domain/node/valueobjects/shadowsocks_config.hpp"

#include "internal/domain/node/valueobjects/protocol.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::domain::node::valueobjects {

namespace errors = ::tavok::shared::errors;

EncryptionConfig NewEncryptionConfig(std::string_view method) {
  // The method must match a listed name; the empty "no cipher" value comes from the default
  // constructor instead.
  if (!IsOneOf(ValidMethods(), method)) {
    throw errors::Error("unsupported encryption method: " + ::tavok::shared::utils::Echo(method));
  }
  return EncryptionConfig(std::string(method));
}

std::string EncryptionConfig::ToShadowsocksURI(std::string_view password) const {
  std::string plain = method_;
  plain.push_back(':');
  plain += password;
  return ::tavok::shared::utils::Base64URLEncode(plain, /*padded=*/true);
}

PluginConfigPtr NewPluginConfig(std::string_view plugin, std::optional<PluginOpts> opts) {
  if (plugin.empty()) throw errors::Error("plugin name cannot be empty");
  // The constructor is private, which std::make_shared could not reach, hence the plain new inside
  // this friend function.
  return PluginConfigPtr(new PluginConfig(std::string(plugin), opts ? std::move(*opts) : PluginOpts{}));
}

std::string PluginConfig::ToPluginOpts() const {
  std::string out;
  for (const auto& [key, value] : opts_) {
    // The separator goes before each pair but the first: host=a and mode=tls give
    // "host=a;mode=tls".
    if (!out.empty()) out.push_back(';');
    out += key;
    out.push_back('=');
    out += value;
  }
  return out;
}

bool PluginConfigEquals(const PluginConfigPtr& a, const PluginConfigPtr& b) {
  if (!a || !b) return !a && !b;
  return a->Equals(*b);
}

}  // namespace tavok::domain::node::valueobjects
