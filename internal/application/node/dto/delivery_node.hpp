#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "internal/domain/node/valueobjects/hysteria2_config.hpp"
#include "internal/domain/node/valueobjects/tuic_config.hpp"
#include "internal/domain/node/valueobjects/vless_config.hpp"
#include "internal/domain/node/valueobjects/vmess_config.hpp"

namespace tavok::application::node::dto {

// One endpoint of a subscription as its proxy clients see it: a node of the
// plan's groups, or a copy of one served by a forward agent under the
// agent's address. A flat view for output only, never stored; the
// subscriber's credential travels beside it, not in it.
struct Node {
  std::uint64_t ID = 0;  // a copy carries its target node's id
  std::string Name;
  std::string ServerAddress;
  std::uint16_t SubscriptionPort = 0;
  std::string Protocol;
  std::string EncryptionMethod;  // Shadowsocks cipher
  // The node's agent-token hash: the source of its Shadowsocks 2022 server
  // key, which prefixes the subscriber's key.
  std::string TokenHash;
  std::string Password;  // always empty in delivery
  std::string Plugin;
  std::optional<std::map<std::string, std::string>> PluginOpts;
  // Trojan: transport ("tcp", "ws", "grpc"), WebSocket host or gRPC service
  // name, WebSocket path, TLS server name.
  std::string TransportProtocol;
  std::string Host;
  std::string Path;
  std::string SNI;
  bool AllowInsecure = false;
  // The settings of the other four protocols. The credentials these carry
  // from storage are placeholders: every renderer puts the subscriber's own
  // in their place.
  std::optional<domain::node::valueobjects::VLESSConfig> VLESSConfig;
  std::optional<domain::node::valueobjects::VMessConfig> VMessConfig;
  std::optional<domain::node::valueobjects::Hysteria2Config> Hysteria2Config;
  std::optional<domain::node::valueobjects::TUICConfig> TUICConfig;
};

}  // namespace tavok::application::node::dto
