/*
 * Describes the rows of six node configuration tables, one struct per protocol, and declares the
 * column list that binds each struct to its table. The structs share their key, owning node and
 * timestamps through a common base and add only their protocol's settings. A row is filled by the
 * caller, passes through BeforeCreate, which replaces empty settings with defaults, and is then
 * written through its column list. BeforeCreate must therefore run before the insert reads the
 * fields, or empty strings are stored.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/db/columns.hpp"
#include "internal/shared/utils/instant.hpp"

// The per-protocol configuration rows of a node: at most one live row per
// node in each table; a row whose DeletedAt is set is soft-deleted. No
// table holds a password or UUID.
namespace tavok::infrastructure::persistence::models {

// Columns every configuration table has.
struct NodeConfigRow {
  // The 0 here and in NodeID means not set yet; NodeID has to be filled before the insert, as no
  // BeforeCreate below touches it.
  std::uint64_t ID = 0;
  std::uint64_t NodeID = 0;
  shared::Instant CreatedAt{};
  shared::Instant UpdatedAt{};
  std::optional<shared::Instant> DeletedAt;
};

// The base has no virtual functions, so TableName and BeforeCreate are reached only through the
// concrete struct; code holding a NodeConfigRow can use neither.
struct ShadowsocksConfigModel : NodeConfigRow {
  std::string EncryptionMethod;
  // Absent is distinct from an empty string, and BeforeCreate leaves an absent plugin absent.
  std::optional<std::string> Plugin;
  std::optional<std::string> PluginOpts;  // JSON object of strings

  static std::string_view TableName() { return "node_shadowsocks_configs"; }
  void BeforeCreate() {
    if (EncryptionMethod.empty()) EncryptionMethod = "aes-256-gcm";
  }
};

struct TrojanConfigModel : NodeConfigRow {
  std::string TransportProtocol;
  std::string Host;
  std::string Path;
  std::string SNI;
  bool AllowInsecure = false;

  static std::string_view TableName() { return "node_trojan_configs"; }
  // Only an empty transport is replaced: "" becomes "tcp", while "ws" stays "ws". Running it twice
  // changes nothing more.
  void BeforeCreate() {
    if (TransportProtocol.empty()) TransportProtocol = "tcp";
  }
};

struct VLESSConfigModel : NodeConfigRow {
  std::string TransportType;
  std::string Flow;
  std::string Security;
  std::string SNI;
  std::string Fingerprint;
  bool AllowInsecure = false;
  std::string Host;
  std::string Path;
  std::string ServiceName;
  std::string PublicKey;
  std::string ShortID;
  std::string SpiderX;

  static std::string_view TableName() { return "node_vless_configs"; }
  // The two defaults are independent: a row with TransportType "grpc" and an empty Security keeps
  // "grpc" and gets "none".
  void BeforeCreate() {
    if (TransportType.empty()) TransportType = "tcp";
    if (Security.empty()) Security = "none";
  }
};

struct VMessConfigModel : NodeConfigRow {
  std::int64_t AlterID = 0;
  std::string Security;
  std::string TransportType;
  std::string Host;
  std::string Path;
  std::string ServiceName;
  // TLS has its own flag here, so the Security default of "auto" below does not turn it on; in the
  // VLESS row Security is a different setting, with "none" as its default.
  bool TLS = false;
  std::string SNI;
  bool AllowInsecure = false;

  static std::string_view TableName() { return "node_vmess_configs"; }
  void BeforeCreate() {
    if (Security.empty()) Security = "auto";
    if (TransportType.empty()) TransportType = "tcp";
  }
};

struct Hysteria2ConfigModel : NodeConfigRow {
  std::string CongestionControl;
  std::string Obfs;
  std::string ObfsPassword;
  // Absent and 0 are different values for both rates, and BeforeCreate fills in neither.
  std::optional<std::uint64_t> UpMbps;
  std::optional<std::uint64_t> DownMbps;
  std::string SNI;
  bool AllowInsecure = false;
  std::string Fingerprint;

  static std::string_view TableName() { return "node_hysteria2_configs"; }
  void BeforeCreate() {
    if (CongestionControl.empty()) CongestionControl = "bbr";
  }
};

struct TUICConfigModel : NodeConfigRow {
  std::string CongestionControl;
  std::string UDPRelayMode;
  std::string ALPN;
  std::string SNI;
  bool AllowInsecure = false;
  bool DisableSNI = false;

  static std::string_view TableName() { return "node_tuic_configs"; }
  void BeforeCreate() {
    if (CongestionControl.empty()) CongestionControl = "bbr";
    // Tested apart from the congestion control, so a row that sets only one of the two still gets
    // the other's default.
    if (UDPRelayMode.empty()) UDPRelayMode = "native";
  }
};

// Each table's columns: node_id and created_at are written by the insert,
// the settings and updated_at by both; deleted_at only by the soft delete.
const shared::db::Columns<ShadowsocksConfigModel>& ShadowsocksConfigColumns();
const shared::db::Columns<TrojanConfigModel>& TrojanConfigColumns();
const shared::db::Columns<VLESSConfigModel>& VLESSConfigColumns();
const shared::db::Columns<VMessConfigModel>& VMessConfigColumns();
const shared::db::Columns<Hysteria2ConfigModel>& Hysteria2ConfigColumns();
const shared::db::Columns<TUICConfigModel>& TUICConfigColumns();

}  // namespace tavok::infrastructure::persistence::models
