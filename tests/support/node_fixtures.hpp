/*
 * Builds node creation parameters that differ by protocol only in the protocol itself and its
 * configuration block; name, address and port are set the same way for all.
 */
#pragma once

#include <string>
#include <utility>

#include "internal/domain/node/node.hpp"
#include "internal/domain/node/valueobjects/protocol.hpp"

namespace tavok::testing {

// The settings of a valid node of the protocol at 1.2.3.4, each protocol
// with a configuration of its own.
inline domain::node::NewNodeParams NodeParams(
    std::string name,
    domain::node::valueobjects::Protocol protocol = domain::node::valueobjects::Protocol::Shadowsocks()) {
  namespace vo = domain::node::valueobjects;
  domain::node::NewNodeParams p;
  p.Name = std::move(name);
  p.ServerAddress = vo::NewServerAddress("1.2.3.4");
  p.AgentPort = 8388;
  p.Protocol = protocol;
  // These checks fill in the configuration that goes with the protocol and leave the others as
  // NewNodeParams starts them. A protocol with no check here would come back without a
  // configuration, so supporting a further one means adding a line. The arguments are positional,
  // with many neighbouring strings, so a swapped pair would still compile.
  if (protocol.IsShadowsocks()) p.EncryptionConfig = vo::NewEncryptionConfig("aes-256-gcm");
  if (protocol.IsTrojan()) p.TrojanConfig = vo::NewTrojanConfig("placeholder", "ws", "cdn.example", "/ws", false, "s");
  if (protocol.IsVLESS()) {
    p.VLESSConfig = vo::NewVLESSConfig("tcp", "xtls-rprx-vision", "reality", "www.example", "chrome", true, "", "", "",
                                       "pbk", "sid1", "/spx");
  }
  if (protocol.IsVMess()) p.VMessConfig = vo::NewVMessConfig(2, "auto", "grpc", "", "", "svc", true, "s", false);
  if (protocol.IsHysteria2()) {
    p.Hysteria2Config = vo::NewHysteria2Config("placeholder", "cubic", "salamander", "ob", 0, 200, "s", true, "ff");
  }
  if (protocol.IsTUIC()) {
    p.TUICConfig = vo::NewTUICConfig("placeholder-uuid", "placeholder", "bbr", "quic", "h3,h3-29", "s", false, true);
  }
  return p;
}

}  // namespace tavok::testing
