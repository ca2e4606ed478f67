#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/domain/node/valueobjects/hysteria2_config.hpp"
#include "internal/domain/node/valueobjects/protocol.hpp"
#include "internal/domain/node/valueobjects/shadowsocks_config.hpp"
#include "internal/domain/node/valueobjects/trojan_config.hpp"
#include "internal/domain/node/valueobjects/tuic_config.hpp"
#include "internal/domain/node/valueobjects/vless_config.hpp"
#include "internal/domain/node/valueobjects/vmess_config.hpp"

namespace tavok::domain::node::valueobjects {

// A protocol's configuration as handed to the share-link factory.
class ProtocolConfig {
 public:
  virtual ~ProtocolConfig() = default;
  virtual std::string String() const = 0;
};

class ShadowsocksProtocolConfig final : public ProtocolConfig {
 public:
  ShadowsocksProtocolConfig(EncryptionConfig encryption, PluginConfigPtr plugin)
      : encryption_(std::move(encryption)), plugin_(std::move(plugin)) {}

  const EncryptionConfig& Encryption() const { return encryption_; }
  const PluginConfigPtr& Plugin() const { return plugin_; }
  // "method=<m>", then ", plugin=<name>" with a plugin.
  std::string String() const override;
  // SIP002: "ss://" + base64url("method:password") + "@host:port", then
  // "?plugin=" with "name;opts" escaped, then "#" with the escaped remarks.
  std::string ToSubscriptionURI(std::string_view server_addr, std::uint16_t server_port, std::string_view password,
                                std::string_view remarks) const;

 private:
  EncryptionConfig encryption_;
  PluginConfigPtr plugin_;
};

class TrojanProtocolConfig final : public ProtocolConfig {
 public:
  explicit TrojanProtocolConfig(TrojanConfig config) : config_(std::move(config)) {}
  const TrojanConfig& Config() const { return config_; }
  std::string String() const override { return config_.String(); }
  std::string ToSubscriptionURI(std::string_view server_addr, std::uint16_t server_port,
                                std::string_view remarks) const {
    return config_.ToURI(server_addr, server_port, remarks);
  }

 private:
  TrojanConfig config_;
};

TrojanProtocolConfig NewTrojanProtocolConfig(TrojanConfig config);

class VLESSProtocolConfig final : public ProtocolConfig {
 public:
  explicit VLESSProtocolConfig(VLESSConfig config) : config_(std::move(config)) {}
  std::string String() const override { return config_.String(); }
  std::string ToSubscriptionURI(std::string_view server_addr, std::uint16_t server_port, std::string_view uuid,
                                std::string_view remarks) const {
    return config_.ToURI(uuid, server_addr, server_port, remarks);
  }

 private:
  VLESSConfig config_;
};

class VMessProtocolConfig final : public ProtocolConfig {
 public:
  explicit VMessProtocolConfig(VMessConfig config) : config_(std::move(config)) {}
  std::string String() const override { return config_.String(); }
  std::string ToSubscriptionURI(std::string_view server_addr, std::uint16_t server_port, std::string_view uuid,
                                std::string_view remarks) const {
    return config_.ToURI(server_addr, server_port, uuid, remarks);
  }

 private:
  VMessConfig config_;
};

class Hysteria2ProtocolConfig final : public ProtocolConfig {
 public:
  explicit Hysteria2ProtocolConfig(Hysteria2Config config) : config_(std::move(config)) {}
  std::string String() const override { return config_.String(); }
  std::string ToSubscriptionURI(std::string_view server_addr, std::uint16_t server_port,
                                std::string_view remarks) const {
    return config_.ToURI(server_addr, server_port, remarks);
  }

 private:
  Hysteria2Config config_;
};

class TUICProtocolConfig final : public ProtocolConfig {
 public:
  explicit TUICProtocolConfig(TUICConfig config) : config_(std::move(config)) {}
  std::string String() const override { return config_.String(); }
  std::string ToSubscriptionURI(std::string_view server_addr, std::uint16_t server_port,
                                std::string_view remarks) const {
    return config_.ToURI(server_addr, server_port, remarks);
  }

 private:
  TUICConfig config_;
};

// Picks the link of a protocol. Stateless.
class ProtocolConfigFactory {
 public:
  // The password is the Shadowsocks password or, for VLESS and VMess, the
  // client UUID; Trojan, Hysteria2 and TUIC links use the credentials their
  // configuration holds. Throws errors::Error "invalid protocol: <p>" or
  // "invalid config type for <Name> protocol" when the wrapper does not
  // match, and the VMess encoding error as it is.
  std::string GenerateSubscriptionURI(const Protocol& protocol, const ProtocolConfig& config,
                                      std::string_view server_addr, std::uint16_t server_port,
                                      std::string_view password, std::string_view remarks) const;
};

}  // namespace tavok::domain::node::valueobjects
