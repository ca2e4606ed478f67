/*
 * Turns a protocol and its configuration into one share link. The factory tests the protocol
 * first, then casts the abstract configuration to the wrapper that protocol calls for and lets the
 * wrapper build the link. The Shadowsocks link is put together here from cipher, optional plugin
 * and the share_link helpers, while the other wrappers pass the call on to the configuration they
 * hold.
 */
#include "internal/domain/node/valueobjects/protocol_config.hpp"

#include "internal/domain/node/valueobjects/share_link.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::domain::node::valueobjects {

namespace errors = ::tavok::shared::errors;

namespace {

// The reference points into config itself, so it must not outlive it.
template <typename Wrapper>
const Wrapper& As(const ProtocolConfig& config, const char* protocol_name) {
  // The pointer form of dynamic_cast gives null on a mismatch, where the reference form would
  // throw std::bad_cast, so the error can name the protocol.
  const auto* wrapper = dynamic_cast<const Wrapper*>(&config);
  if (wrapper == nullptr) {
    throw errors::Error(std::string("invalid config type for ") + protocol_name + " protocol");
  }
  return *wrapper;
}

}  // namespace

std::string ShadowsocksProtocolConfig::String() const {
  std::string out = "method=" + encryption_.Method();
  if (plugin_) out += ", plugin=" + plugin_->Plugin();
  return out;
}

std::string ShadowsocksProtocolConfig::ToSubscriptionURI(std::string_view server_addr, std::uint16_t server_port,
                                                         std::string_view password, std::string_view remarks) const {
  share_link::Query query;
  // Query adds values as given, so name and options are joined first and escaped as one value:
  // plugin "obfs" with option mode=tls is "obfs;mode=tls" before escaping.
  if (plugin_) query.Add("plugin", share_link::Escape(plugin_->Plugin() + ";" + plugin_->ToPluginOpts()));
  return share_link::Build("ss", encryption_.ToShadowsocksURI(password), server_addr, server_port, query, remarks);
}

TrojanProtocolConfig NewTrojanProtocolConfig(TrojanConfig config) { return TrojanProtocolConfig(std::move(config)); }

std::string ProtocolConfigFactory::GenerateSubscriptionURI(const Protocol& protocol, const ProtocolConfig& config,
                                                           std::string_view server_addr, std::uint16_t server_port,
                                                           std::string_view password, std::string_view remarks) const {
  // Tested before the configuration, so a bad protocol is reported even when the wrapper is wrong
  // too.
  if (!protocol.IsValid()) throw errors::Error("invalid protocol: " + ::tavok::shared::utils::Echo(protocol.String()));
  if (protocol.IsShadowsocks()) {
    return As<ShadowsocksProtocolConfig>(config, "Shadowsocks")
        .ToSubscriptionURI(server_addr, server_port, password, remarks);
  }
  if (protocol.IsTrojan()) {
    return As<TrojanProtocolConfig>(config, "Trojan").ToSubscriptionURI(server_addr, server_port, remarks);
  }
  if (protocol.IsVLESS()) {
    return As<VLESSProtocolConfig>(config, "VLESS").ToSubscriptionURI(server_addr, server_port, password, remarks);
  }
  if (protocol.IsVMess()) {
    return As<VMessProtocolConfig>(config, "VMess").ToSubscriptionURI(server_addr, server_port, password, remarks);
  }
  if (protocol.IsHysteria2()) {
    return As<Hysteria2ProtocolConfig>(config, "Hysteria2").ToSubscriptionURI(server_addr, server_port, remarks);
  }
  if (protocol.IsTUIC()) {
    return As<TUICProtocolConfig>(config, "TUIC").ToSubscriptionURI(server_addr, server_port, remarks);
  }
  // Reached by a protocol that is valid but has no branch above; a new protocol needs its own
  // branch here.
  throw errors::Error("unsupported protocol: " + ::tavok::shared::utils::Echo(protocol.String()));
}

}  // namespace tavok::domain::node::valueobjects
