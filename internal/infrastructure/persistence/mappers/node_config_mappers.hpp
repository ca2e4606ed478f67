#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/domain/node/valueobjects/hysteria2_config.hpp"
#include "internal/domain/node/valueobjects/shadowsocks_config.hpp"
#include "internal/domain/node/valueobjects/trojan_config.hpp"
#include "internal/domain/node/valueobjects/tuic_config.hpp"
#include "internal/domain/node/valueobjects/vless_config.hpp"
#include "internal/domain/node/valueobjects/vmess_config.hpp"
#include "internal/infrastructure/persistence/models/node_config_models.hpp"

// Converters between the protocol configuration rows and their value
// objects. Stateless. A row is read through the value object's own
// constructor, so a row that breaks a rule fails to load; the secrets no
// table stores are filled with fixed placeholder texts so that the value
// objects can be built (they are never credentials). The row images carry
// no id or times: the repository fills those.
namespace tavok::infrastructure::persistence::mappers {

namespace nvo = ::tavok::domain::node::valueobjects;

// Text placed where a password or UUID is not stored.
inline constexpr std::string_view kPlaceholderPassword = "placeholder";
inline constexpr std::string_view kPlaceholderUUID = "placeholder-uuid";

// A Shadowsocks configuration: the cipher and the optional plugin.
struct ShadowsocksConfigData {
  nvo::EncryptionConfig Encryption;
  nvo::PluginConfigPtr Plugin;
};

class ShadowsocksConfigMapperImpl {
 public:
  // The plugin's options are written as a JSON object only when there are
  // some. Throws "failed to marshal plugin opts: ...".
  models::ShadowsocksConfigModel ToModel(std::uint64_t node_id, const nvo::EncryptionConfig& encryption,
                                         const nvo::PluginConfigPtr& plugin) const;
  // An empty plugin name reads as no plugin. Throws "failed to create
  // encryption config: ...", "failed to unmarshal plugin opts: ..." or
  // "failed to create plugin config: ...".
  std::optional<ShadowsocksConfigData> ToValueObjects(const std::optional<models::ShadowsocksConfigModel>& row) const;
};

class TrojanConfigMapperImpl {
 public:
  std::optional<models::TrojanConfigModel> ToModel(std::uint64_t node_id,
                                                   const std::optional<nvo::TrojanConfig>& config) const;
  // An empty password reads as the placeholder. Throws "failed to create
  // trojan config value object: ...".
  std::optional<nvo::TrojanConfig> ToValueObject(const std::optional<models::TrojanConfigModel>& row,
                                                 std::string_view password) const;
};

class VLESSConfigMapperImpl {
 public:
  std::optional<models::VLESSConfigModel> ToModel(std::uint64_t node_id,
                                                  const std::optional<nvo::VLESSConfig>& config) const;
  // Throws "failed to create VLESS config value object: ...".
  std::optional<nvo::VLESSConfig> ToValueObject(const std::optional<models::VLESSConfigModel>& row) const;
};

class VMessConfigMapperImpl {
 public:
  std::optional<models::VMessConfigModel> ToModel(std::uint64_t node_id,
                                                  const std::optional<nvo::VMessConfig>& config) const;
  // Throws "failed to create vmess config value object: ...".
  std::optional<nvo::VMessConfig> ToValueObject(const std::optional<models::VMessConfigModel>& row) const;
};

class Hysteria2ConfigMapperImpl {
 public:
  // Unset bandwidths are written as NULL. Throws "up_mbps value <n> cannot
  // be negative" (or down_mbps).
  std::optional<models::Hysteria2ConfigModel> ToModel(std::uint64_t node_id,
                                                      const std::optional<nvo::Hysteria2Config>& config) const;
  // An empty password reads as the placeholder. Throws "up_mbps value <n>
  // exceeds maximum safe integer value" (or down_mbps) or "failed to create
  // hysteria2 config value object: ...".
  std::optional<nvo::Hysteria2Config> ToValueObject(const std::optional<models::Hysteria2ConfigModel>& row,
                                                    std::string_view password) const;
};

class TUICConfigMapperImpl {
 public:
  std::optional<models::TUICConfigModel> ToModel(std::uint64_t node_id,
                                                 const std::optional<nvo::TUICConfig>& config) const;
  // Empty UUID and password read as the placeholders. Throws "failed to
  // create TUIC config value object: ...".
  std::optional<nvo::TUICConfig> ToValueObject(const std::optional<models::TUICConfigModel>& row, std::string_view uuid,
                                               std::string_view password) const;
};

}  // namespace tavok::infrastructure::persistence::mappers
