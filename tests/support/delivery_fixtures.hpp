/*
 * Builds eleven node records afresh on each call, so a test may change its own list freely.
 * Shadowsocks and Trojan settings sit directly on the record, while VLESS, VMess, Hysteria2 and
 * TUIC settings sit in a config object made by that protocol's factory. Ids run from 1 to 10 in
 * list order, and the closing copy repeats id 1.
 */
#pragma once

#include <string>
#include <vector>

#include "internal/application/node/dto/delivery_node.hpp"
#include "internal/domain/node/server_credentials.hpp"
#include "internal/domain/node/valueobjects/hysteria2_config.hpp"
#include "internal/domain/node/valueobjects/tuic_config.hpp"
#include "internal/domain/node/valueobjects/vless_config.hpp"
#include "internal/domain/node/valueobjects/vmess_config.hpp"

// Delivery records of every protocol and transport the formats treat apart,
// for the format tests and the subscription link tests.
namespace tavok::test {

// Both values are 64 hex digits and fixed, so tests can compare against constant output.
inline const std::string kDeliveryCredential = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string kDeliveryTokenHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The three keys differ, so output built with the wrong one does not match. They are filled by
// position, so the order matters.
inline domain::node::ServerCredentialKeys DeliveryKeys() {
  return {"trojan-server-key", "shadowsocks-server-key", "ss2022-server-key"};
}

// One record of each kind, in the order a plan might list them; the last
// record is a forward copy of the first (same node id), and one VLESS record
// has no settings and so no entry anywhere.
inline std::vector<application::node::dto::Node> DeliveryRecords() {
  namespace nvo = domain::node::valueobjects;
  using application::node::dto::Node;
  std::vector<Node> out;

  // The space and '#' in the name must be escaped in a link, where a bare '#' would start the
  // fragment.
  Node ss;
  ss.ID = 1;
  ss.Name = "HK 01 #1";
  ss.ServerAddress = "hk.example.com";
  ss.SubscriptionPort = 8388;
  ss.Protocol = "shadowsocks";
  ss.EncryptionMethod = "aes-256-gcm";
  ss.Plugin = "obfs-local";
  // std::map iterates in key order, so "obfs" comes before "obfs-host" every time.
  ss.PluginOpts = std::map<std::string, std::string>{{"obfs", "http"}, {"obfs-host", "cdn.example.com"}};
  out.push_back(ss);

  // The name is all digits, which YAML reads as a number unless it is quoted. This is the one
  // record that carries a token hash.
  Node ss2022;
  ss2022.ID = 2;
  ss2022.Name = "2022";
  ss2022.ServerAddress = "203.0.113.2";
  ss2022.SubscriptionPort = 8389;
  ss2022.Protocol = "shadowsocks";
  ss2022.EncryptionMethod = "2022-blake3-aes-128-gcm";
  ss2022.TokenHash = kDeliveryTokenHash;
  out.push_back(ss2022);

  // '<', '>' and '&' in the name need escaping in HTML, and '&' also separates parameters in a
  // link's query.
  Node trojan_ws;
  trojan_ws.ID = 3;
  trojan_ws.Name = "US <Trojan> & ws";
  trojan_ws.ServerAddress = "us.example.com";
  trojan_ws.SubscriptionPort = 443;
  trojan_ws.Protocol = "trojan";
  trojan_ws.TransportProtocol = "ws";
  trojan_ws.Host = "ws.example.com";
  trojan_ws.Path = "/tj";
  trojan_ws.SNI = "us.example.com";
  out.push_back(trojan_ws);

  // The address is an IPv6 literal, which needs square brackets in a URL before the port can
  // follow. No SNI is set, and this is the one record that sets AllowInsecure.
  Node trojan_grpc;
  trojan_grpc.ID = 4;
  trojan_grpc.Name = "v6 grpc";
  trojan_grpc.ServerAddress = "2001:db8::4";
  trojan_grpc.SubscriptionPort = 8443;
  trojan_grpc.Protocol = "trojan";
  trojan_grpc.TransportProtocol = "grpc";
  trojan_grpc.Host = "tunnel";
  trojan_grpc.AllowInsecure = true;
  out.push_back(trojan_grpc);

  Node vless;
  vless.ID = 5;
  vless.Name = "SG Reality";
  vless.ServerAddress = "sg.example.com";
  vless.SubscriptionPort = 443;
  vless.Protocol = "vless";
  // The factory takes its settings by position, so the empty strings must stay to keep the later
  // values in their places.
  vless.VLESSConfig = nvo::NewVLESSConfig("tcp", "xtls-rprx-vision", "reality", "www.example.org", "chrome", false, "",
                                          "", "", "pubkey-0123", "ab12", "/");
  out.push_back(vless);

  Node vmess_ws;
  vmess_ws.ID = 6;
  vmess_ws.Name = "DE VMess";
  vmess_ws.ServerAddress = "de.example.com";
  vmess_ws.SubscriptionPort = 443;
  vmess_ws.Protocol = "vmess";
  vmess_ws.VMessConfig =
      nvo::NewVMessConfig(0, "auto", "ws", "de.example.com", "/vm", "", true, "de.example.com", false);
  out.push_back(vmess_ws);

  // Differs from the WebSocket record in cipher, transport and port, and passes false and an empty
  // name where that one passes true and its host.
  Node vmess_http;
  vmess_http.ID = 7;
  vmess_http.Name = "FR VMess http";
  vmess_http.ServerAddress = "fr.example.com";
  vmess_http.SubscriptionPort = 8080;
  vmess_http.Protocol = "vmess";
  vmess_http.VMessConfig = nvo::NewVMessConfig(0, "aes-128-gcm", "http", "fr.example.com", "/h", "", false, "", false);
  out.push_back(vmess_http);

  Node hy2;
  hy2.ID = 8;
  hy2.Name = "JP Hysteria2";
  hy2.ServerAddress = "jp.example.com";
  hy2.SubscriptionPort = 8443;
  hy2.Protocol = "hysteria2";
  // The two numbers differ, so a format that swaps them gives different output.
  hy2.Hysteria2Config =
      nvo::NewHysteria2Config("placeholder", "bbr", "salamander", "obfs-secret", 100, 200, "jp.example.com", false, "");
  out.push_back(hy2);

  Node tuic;
  tuic.ID = 9;
  tuic.Name = "KR TUIC";
  tuic.ServerAddress = "kr.example.com";
  tuic.SubscriptionPort = 9443;
  tuic.Protocol = "tuic";
  // "h3, h3-29" is two ALPN names in one string, with a space after the comma, so a format that
  // writes a list has to split and trim it.
  tuic.TUICConfig = nvo::NewTUICConfig("placeholder-uuid", "placeholder", "bbr", "native", "h3, h3-29",
                                       "kr.example.com", false, false);
  out.push_back(tuic);

  // Placed before the last record, so a format that stops here instead of skipping it also loses
  // the copy.
  Node bare_vless;
  bare_vless.ID = 10;
  bare_vless.Name = "no settings";
  bare_vless.ServerAddress = "x.example.com";
  bare_vless.SubscriptionPort = 1;
  bare_vless.Protocol = "vless";
  out.push_back(bare_vless);

  // Copied from the first record by value, so it keeps that record's id, cipher and plugin, and
  // edits to those above change it too. The quotes in the name test quoting in YAML.
  Node copy = ss;
  copy.Name = "Relay 'HK'";
  copy.ServerAddress = "relay.example.net";
  copy.SubscriptionPort = 30001;
  out.push_back(copy);
  return out;
}

}  // namespace tavok::test
