/*
 * Carries the settings of six protocols between their rows and their value objects. Writing copies
 * getters into a row that starts with the node's ID; reading passes the columns to the value
 * object's New function and puts the protocol or step in front of any error it throws. An absent
 * config or row gives nullopt, except that the Shadowsocks ToModel builds a row every time.
 * Bandwidths change signedness on the way and are range-checked in both directions.
 */
#include "internal/infrastructure/persistence/mappers/node_config_mappers.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/json_text.hpp"

namespace tavok::infrastructure::persistence::mappers {

namespace errors = ::tavok::shared::errors;

namespace {

// Starts each row with its NodeID, so that no ToModel can forget it. Model needs a default
// constructor and a NodeID field; columns not set afterwards keep the model's defaults.
template <typename Model>
Model RowFor(std::uint64_t node_id) {
  Model m;
  m.NodeID = node_id;
  return m;
}

// Returns a view of one of its arguments, not a copy, so the result is good only as long as that
// text lives. The callers here pass it straight into a constructor call.
std::string_view OrDefault(std::string_view value, std::string_view fallback) {
  return value.empty() ? fallback : value;
}

// The column is unsigned and the value object signed. A stored value above 9223372036854775807 has
// no signed counterpart and would turn negative in the cast, so it throws with the column's name.
// NULL stays unset and is not read as 0.
std::optional<std::int64_t> ReadMbps(const std::optional<std::uint64_t>& stored, const char* column) {
  if (!stored) return std::nullopt;
  if (*stored > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw errors::Error(std::string(column) + " value " + std::to_string(*stored) +
                        " exceeds maximum safe integer value");
  }
  return static_cast<std::int64_t>(*stored);
}

// The way back from ReadMbps. Cast unchecked, -1 would be stored as 18446744073709551615, so
// negative values throw. Unset gives NULL, while a set 0 is stored as 0.
std::optional<std::uint64_t> WriteMbps(const std::optional<std::int64_t>& value, const char* column) {
  if (!value) return std::nullopt;
  if (*value < 0) {
    throw errors::Error(std::string(column) + " value " + std::to_string(*value) + " cannot be negative");
  }
  return static_cast<std::uint64_t>(*value);
}

}  // namespace

// Only the plugin can be missing here, so there is no empty result. A null plugin leaves both
// Plugin and PluginOpts at the model's defaults.
models::ShadowsocksConfigModel ShadowsocksConfigMapperImpl::ToModel(std::uint64_t node_id,
                                                                    const nvo::EncryptionConfig& encryption,
                                                                    const nvo::PluginConfigPtr& plugin) const {
  auto m = RowFor<models::ShadowsocksConfigModel>(node_id);
  m.EncryptionMethod = encryption.Method();
  if (plugin) {
    m.Plugin = plugin->Plugin();
    // A plugin without options leaves PluginOpts untouched instead of storing an empty object.
    if (!plugin->Opts().empty()) {
      try {
        m.PluginOpts = ::tavok::shared::utils::DumpJSON(nlohmann::json(plugin->Opts()));
      } catch (const std::exception&) {
        errors::Wrap("failed to marshal plugin opts");
      }
    }
  }
  return m;
}

std::optional<ShadowsocksConfigData> ShadowsocksConfigMapperImpl::ToValueObjects(
    const std::optional<models::ShadowsocksConfigModel>& row) const {
  if (!row) return std::nullopt;
  ShadowsocksConfigData data;
  // Each step has its own catch, so the message tells a bad cipher, bad option text and a refused
  // plugin apart.
  try {
    data.Encryption = nvo::NewEncryptionConfig(row->EncryptionMethod);
  } catch (const std::exception&) {
    errors::Wrap("failed to create encryption config");
  }
  // Without a plugin name the options column is not looked at, so broken text there does not stop
  // the load.
  if (row->Plugin && !row->Plugin->empty()) {
    // Stays unset when the column is NULL. Any stored text has to parse, and an empty one does
    // not: it throws.
    std::optional<nvo::PluginOpts> opts;
    if (row->PluginOpts) {
      try {
        opts = nlohmann::json::parse(*row->PluginOpts).get<nvo::PluginOpts>();
      } catch (const std::exception&) {
        errors::Wrap("failed to unmarshal plugin opts");
      }
    }
    try {
      data.Plugin = nvo::NewPluginConfig(*row->Plugin, std::move(opts));
    } catch (const std::exception&) {
      errors::Wrap("failed to create plugin config");
    }
  }
  return data;
}

// The password is not written to the row, which is why ToValueObject has to be given one.
std::optional<models::TrojanConfigModel> TrojanConfigMapperImpl::ToModel(
    std::uint64_t node_id, const std::optional<nvo::TrojanConfig>& config) const {
  if (!config) return std::nullopt;
  auto m = RowFor<models::TrojanConfigModel>(node_id);
  m.TransportProtocol = config->TransportProtocol();
  m.Host = config->Host();
  m.Path = config->Path();
  m.SNI = config->SNI();
  m.AllowInsecure = config->AllowInsecure();
  return m;
}

std::optional<nvo::TrojanConfig> TrojanConfigMapperImpl::ToValueObject(
    const std::optional<models::TrojanConfigModel>& row, std::string_view password) const {
  if (!row) return std::nullopt;
  try {
    // Arguments go by position and in another order than the assignments in ToModel: here SNI
    // comes last, after the flag.
    return nvo::NewTrojanConfig(OrDefault(password, kPlaceholderPassword), row->TransportProtocol, row->Host, row->Path,
                                row->AllowInsecure, row->SNI);
  } catch (const std::exception&) {
    errors::Wrap("failed to create trojan config value object");
  }
}

std::optional<models::VLESSConfigModel> VLESSConfigMapperImpl::ToModel(
    std::uint64_t node_id, const std::optional<nvo::VLESSConfig>& config) const {
  if (!config) return std::nullopt;
  auto m = RowFor<models::VLESSConfigModel>(node_id);
  m.TransportType = config->TransportType();
  m.Flow = config->Flow();
  m.Security = config->Security();
  m.SNI = config->SNI();
  m.Fingerprint = config->Fingerprint();
  m.AllowInsecure = config->AllowInsecure();
  m.Host = config->Host();
  m.Path = config->Path();
  m.ServiceName = config->ServiceName();
  m.PublicKey = config->PublicKey();
  m.ShortID = config->ShortID();
  m.SpiderX = config->SpiderX();
  return m;
}

// Needs no secret from the caller, since each argument comes from a column. The twelve go by
// position, so two of the same type swapped by mistake would still compile and load wrongly.
std::optional<nvo::VLESSConfig> VLESSConfigMapperImpl::ToValueObject(
    const std::optional<models::VLESSConfigModel>& row) const {
  if (!row) return std::nullopt;
  try {
    return nvo::NewVLESSConfig(row->TransportType, row->Flow, row->Security, row->SNI, row->Fingerprint,
                               row->AllowInsecure, row->Host, row->Path, row->ServiceName, row->PublicKey, row->ShortID,
                               row->SpiderX);
  } catch (const std::exception&) {
    errors::Wrap("failed to create VLESS config value object");
  }
}

// All nine settings the constructor below takes are written, so a row can be read back without
// help from the caller. A setting added to one side has to be added to the other.
std::optional<models::VMessConfigModel> VMessConfigMapperImpl::ToModel(
    std::uint64_t node_id, const std::optional<nvo::VMessConfig>& config) const {
  if (!config) return std::nullopt;
  auto m = RowFor<models::VMessConfigModel>(node_id);
  m.AlterID = config->AlterID();
  m.Security = config->Security();
  m.TransportType = config->TransportType();
  m.Host = config->Host();
  m.Path = config->Path();
  m.ServiceName = config->ServiceName();
  m.TLS = config->TLS();
  m.SNI = config->SNI();
  m.AllowInsecure = config->AllowInsecure();
  return m;
}

std::optional<nvo::VMessConfig> VMessConfigMapperImpl::ToValueObject(
    const std::optional<models::VMessConfigModel>& row) const {
  if (!row) return std::nullopt;
  try {
    return nvo::NewVMessConfig(row->AlterID, row->Security, row->TransportType, row->Host, row->Path, row->ServiceName,
                               row->TLS, row->SNI, row->AllowInsecure);
  } catch (const std::exception&) {
    errors::Wrap("failed to create vmess config value object");
  }
}

// ObfsPassword has a column and is stored; the main password is not written and has to come from
// the caller on reading.
std::optional<models::Hysteria2ConfigModel> Hysteria2ConfigMapperImpl::ToModel(
    std::uint64_t node_id, const std::optional<nvo::Hysteria2Config>& config) const {
  if (!config) return std::nullopt;
  auto m = RowFor<models::Hysteria2ConfigModel>(node_id);
  m.CongestionControl = config->CongestionControl();
  m.Obfs = config->Obfs();
  m.ObfsPassword = config->ObfsPassword();
  // The column name is passed only for the error text. A negative bandwidth throws, and no row is
  // returned.
  m.UpMbps = WriteMbps(config->UpMbps(), "up_mbps");
  m.DownMbps = WriteMbps(config->DownMbps(), "down_mbps");
  m.SNI = config->SNI();
  m.AllowInsecure = config->AllowInsecure();
  m.Fingerprint = config->Fingerprint();
  return m;
}

std::optional<nvo::Hysteria2Config> Hysteria2ConfigMapperImpl::ToValueObject(
    const std::optional<models::Hysteria2ConfigModel>& row, std::string_view password) const {
  if (!row) return std::nullopt;
  // Read ahead of the try, so a range error keeps its own text and does not get the prefix added
  // below.
  const auto up = ReadMbps(row->UpMbps, "up_mbps");
  const auto down = ReadMbps(row->DownMbps, "down_mbps");
  try {
    return nvo::NewHysteria2Config(OrDefault(password, kPlaceholderPassword), row->CongestionControl, row->Obfs,
                                   row->ObfsPassword, up, down, row->SNI, row->AllowInsecure, row->Fingerprint);
  } catch (const std::exception&) {
    errors::Wrap("failed to create hysteria2 config value object");
  }
}

// Neither the UUID nor the password is written to the row.
std::optional<models::TUICConfigModel> TUICConfigMapperImpl::ToModel(
    std::uint64_t node_id, const std::optional<nvo::TUICConfig>& config) const {
  if (!config) return std::nullopt;
  auto m = RowFor<models::TUICConfigModel>(node_id);
  m.CongestionControl = config->CongestionControl();
  m.UDPRelayMode = config->UDPRelayMode();
  m.ALPN = config->ALPN();
  m.SNI = config->SNI();
  m.AllowInsecure = config->AllowInsecure();
  m.DisableSNI = config->DisableSNI();
  return m;
}

std::optional<nvo::TUICConfig> TUICConfigMapperImpl::ToValueObject(const std::optional<models::TUICConfigModel>& row,
                                                                   std::string_view uuid,
                                                                   std::string_view password) const {
  if (!row) return std::nullopt;
  try {
    // The two fall back separately: a caller with a UUID but no password keeps its UUID and gets
    // the placeholder for the password alone.
    return nvo::NewTUICConfig(OrDefault(uuid, kPlaceholderUUID), OrDefault(password, kPlaceholderPassword),
                              row->CongestionControl, row->UDPRelayMode, row->ALPN, row->SNI, row->AllowInsecure,
                              row->DisableSNI);
  } catch (const std::exception&) {
    errors::Wrap("failed to create TUIC config value object");
  }
}

}  // namespace tavok::infrastructure::persistence::mappers
