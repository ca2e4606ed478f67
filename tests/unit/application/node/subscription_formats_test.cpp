/*
 * Renders a fixed set of node records through the Base64, Clash, Surge, V2Ray and SIP008
 * formatters and compares the results with golden files, literals or values read back from the
 * parsed output. The usual path is that DeliveryRecords() gives the records, Keys() the server
 * keys, and FormatWithPassword() the text for one shared credential. Records are picked by
 * position, so the order of the fixture's list is something the tests depend on. Two tests near
 * the end hold a rendered body in a CredentialTemplate and check that filling it gives the same
 * bytes as a full rendering, or that nothing is held.
 */
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "internal/application/node/usecases/clash_surge_formatter.hpp"
#include "internal/application/node/usecases/subscription_formatter.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/escape.hpp"
#include "tests/support/clash_schema.hpp"
#include "tests/support/delivery_fixtures.hpp"
#include "tests/support/golden.hpp"

namespace tavok::application::node::usecases {
namespace {

using test::DeliveryKeys;
using test::DeliveryRecords;
using test::kDeliveryCredential;

// The user id every VMess, VLESS and TUIC format carries for the fixture's
// credential.
const std::string kDeliveryUUID = "01234567-89ab-cdef-0123-456789abcdef";

// The path starts from the TAVOK_SOURCE_DIR macro, not from the working directory the tests happen
// to run in.
const std::filesystem::path kGoldenDir = std::filesystem::path(TAVOK_SOURCE_DIR) / "tests/unit/application/node/golden";

// The call has to stay qualified. An unqualified ExpectGolden would find this function first, and
// since a path converts to std::string on POSIX it would call itself without end.
void ExpectGolden(const std::string& name, const std::string& actual) {
  testing::ExpectGolden(kGoldenDir / name, actual);
}

// Builds a new value from the same fixture keys on each call. Formatters made separately therefore
// work from equal keys, which the comparisons between two renderings need.
domain::node::NodeServerCredentials Keys() { return domain::node::NodeServerCredentials(DeliveryKeys()); }

// Pins whole outputs byte for byte, so a change in field order, spacing or the final newline shows
// up here even when the other tests, which look at single values, still pass.
TEST(SubscriptionFormatsTest, EveryFormatWritesTheFixtureExactly) {
  const auto records = DeliveryRecords();
  // Kept in a variable because it is compared twice, once decoded and once as it is.
  const auto base64 = Base64Formatter(Keys()).FormatWithPassword(records, kDeliveryCredential);
  // The links themselves are the readable golden; the body is their base64.
  ExpectGolden("base64_links.txt", shared::utils::Base64Decode(base64));
  // The decoded links alone would not pin the encoded text that a client receives, so the body has
  // a golden of its own.
  ExpectGolden("base64_body.txt", base64);
  const std::string clash = ClashFormatter(Keys()).FormatWithPassword(records, kDeliveryCredential);
  ExpectGolden("clash.yaml", clash);
  // The schema check covers the two ends of the range: the full fixture list and an empty list
  // with an empty credential.
  testing::ExpectClashSchemaValid(std::vector<std::string>{clash, ClashFormatter(Keys()).FormatWithPassword({}, "")});
  ExpectGolden("surge.conf", SurgeFormatter(Keys()).FormatWithPassword(records, kDeliveryCredential));
  ExpectGolden("v2ray.json", V2RayFormatter(Keys()).FormatWithPassword(records, kDeliveryCredential));
  ExpectGolden("sip008.json", SIP008Formatter(Keys()).FormatWithPassword(records, kDeliveryCredential));
}

TEST(SubscriptionFormatsTest, ContentTypes) {
  EXPECT_EQ("text/plain; charset=utf-8", Base64Formatter(Keys()).ContentType());
  EXPECT_EQ("text/yaml; charset=utf-8", ClashFormatter(Keys()).ContentType());
  EXPECT_EQ("text/plain; charset=utf-8", SurgeFormatter(Keys()).ContentType());
  EXPECT_EQ("application/json; charset=utf-8", V2RayFormatter(Keys()).ContentType());
  EXPECT_EQ("application/json; charset=utf-8", SIP008Formatter(Keys()).ContentType());
}

// AdjustPasswordForMethod turns the hex credential into the key a 2022 cipher expects, base64 of
// its first 16 or 32 bytes, and puts the server key and a colon in front when there is a token
// hash. Other ciphers take the credential unchanged.
TEST(SubscriptionFormatsTest, ShadowsocksPasswordIsShapedPerCipher) {
  const auto keys = Keys();
  const std::string server128 = keys.GenerateSS2022ServerKey(test::kDeliveryTokenHash, "2022-blake3-aes-128-gcm");
  const std::string server256 = keys.GenerateSS2022ServerKey(test::kDeliveryTokenHash, "2022-blake3-aes-256-gcm");
  // The expected values below are built from these generated keys, so an empty key would go
  // unnoticed there. Base64 of 16 bytes is 24 characters with padding, and of 32 bytes 44.
  ASSERT_EQ(24u, server128.size());
  ASSERT_EQ(44u, server256.size());
  struct Case {
    std::string cipher, token_hash, credential, want;
  };
  const std::string user16 = "ASNFZ4mrze8BI0VniavN7w==";
  const std::string user32 = "ASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4mrze8=";
  // The last three rows are credentials no key can be made from: empty, not hex, and 16 hex
  // digits, which are 8 bytes where the cipher needs 32. They come back unchanged, without a
  // server key in front.
  const Case cases[] = {
      {"2022-blake3-aes-128-gcm", test::kDeliveryTokenHash, kDeliveryCredential, server128 + ":" + user16},
      {"2022-blake3-aes-256-gcm", test::kDeliveryTokenHash, kDeliveryCredential, server256 + ":" + user32},
      {"2022-blake3-chacha20-poly1305", "", kDeliveryCredential, user32},
      {"2022-blake3-aes-128-gcm", "", kDeliveryCredential, user16},
      {"aes-256-gcm", test::kDeliveryTokenHash, kDeliveryCredential, kDeliveryCredential},
      {"2022-blake3-aes-128-gcm", test::kDeliveryTokenHash, "", ""},
      {"2022-blake3-aes-128-gcm", test::kDeliveryTokenHash, "not hex at all", "not hex at all"},
      {"2022-blake3-aes-256-gcm", test::kDeliveryTokenHash, "0123456789abcdef", "0123456789abcdef"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, AdjustPasswordForMethod(keys, c.credential, c.cipher, c.token_hash))
        << c.cipher << " / " << c.credential;
  }
}

// The four protocols that once fell through to Shadowsocks entries, or to no
// entry at all, each get their own, with the subscriber's credential.
TEST(SubscriptionFormatsTest, EveryProtocolGetsItsOwnEntryWithTheSubscriberCredential) {
  const auto records = DeliveryRecords();
  const YAML::Node doc = YAML::Load(ClashFormatter(Keys()).FormatWithPassword(records, kDeliveryCredential));
  std::vector<std::string> types;
  for (const auto& proxy : doc["proxies"]) types.push_back(proxy["type"].as<std::string>());
  // Positions 0 to 8 match the fixture's records 0 to 8, which is why the checks below and the
  // other tests can index both lists with the same numbers. The VLESS record without settings has
  // no entry.
  EXPECT_EQ(
      (std::vector<std::string>{"ss", "ss", "trojan", "trojan", "vless", "vmess", "vmess", "hysteria2", "tuic", "ss"}),
      types);
  // Hysteria2 and TUIC take the credential as their password in its raw form, with no base64 or
  // UUID step.
  EXPECT_EQ(kDeliveryCredential, doc["proxies"][7]["password"].as<std::string>());
  EXPECT_EQ(kDeliveryCredential, doc["proxies"][8]["password"].as<std::string>());
  // VLESS, VMess and TUIC take the same user id: the credential's first 16
  // bytes as a canonical UUID.
  for (const int i : {4, 5, 6, 8}) EXPECT_EQ(kDeliveryUUID, doc["proxies"][i]["uuid"].as<std::string>()) << i;

  // The order matters, because the checks after the loop pick the links, the Clash document and
  // the Surge text by index.
  const std::string outputs[] = {
      shared::utils::Base64Decode(Base64Formatter(Keys()).FormatWithPassword(records, kDeliveryCredential)),
      ClashFormatter(Keys()).FormatWithPassword(records, kDeliveryCredential),
      SurgeFormatter(Keys()).FormatWithPassword(records, kDeliveryCredential),
  };
  for (const auto& out : outputs) {
    // Protocol settings can be built with this word where a password belongs, as in the
    // NewHysteria2Config call further down. Finding it in an output would mean the stored value
    // was written instead of the subscriber's credential.
    EXPECT_EQ(std::string::npos, out.find("placeholder")) << out;
    EXPECT_NE(std::string::npos, out.find("tuic")) << out;
  }
  // (Surge cannot carry the Hysteria2 node's obfuscation: it has no line.)
  EXPECT_NE(std::string::npos, outputs[0].find("hysteria2://"));
  EXPECT_NE(std::string::npos, outputs[1].find("type: hysteria2"));
  EXPECT_EQ(std::string::npos, outputs[2].find("hysteria2"));
  // The simple-obfs plugin is Clash's "obfs", with its mode and host.
  const YAML::Node opts = doc["proxies"][0]["plugin-opts"];
  EXPECT_EQ("obfs", doc["proxies"][0]["plugin"].as<std::string>());
  EXPECT_EQ("http", opts["mode"].as<std::string>());
  EXPECT_EQ("cdn.example.com", opts["host"].as<std::string>());
}

// A YAML reader decides the type of a plain scalar by its looks, so text that resembles another
// type has to be quoted while real numbers and booleans must not be.
TEST(SubscriptionFormatsTest, ClashKeepsEveryValueItsType) {
  auto records = DeliveryRecords();
  // Left plain, this name can be read as a boolean, and the next one as the hexadecimal number 31.
  records[0].Name = "yes";
  records[1].Name = "0x1F";
  const YAML::Node doc = YAML::Load(ClashFormatter(Keys()).FormatWithPassword(records, kDeliveryCredential));
  // A quoted scalar carries the tag "!"; a plain one "?", which a reader
  // resolves by its looks.
  EXPECT_EQ("!", doc["proxies"][0]["name"].Tag());
  EXPECT_EQ("!", doc["proxies"][1]["name"].Tag());
  EXPECT_EQ("!", doc["proxies"][1]["server"].Tag());
  // The fixture's credential starts with a digit and gets quotes. One such as an "a" followed by
  // zeros stays plain, as the test of held YAML bodies further down shows.
  EXPECT_EQ("!", doc["proxies"][0]["password"].Tag());
  // The port must stay plain: in quotes it would reach a typed reader as a string.
  EXPECT_EQ("?", doc["proxies"][0]["port"].Tag());
  EXPECT_EQ(8388, doc["proxies"][0]["port"].as<int>());
  EXPECT_TRUE(doc["proxies"][0]["udp"].as<bool>());
}

TEST(SubscriptionFormatsTest, ClashTransportOptionsFollowTheNetwork) {
  const auto records = DeliveryRecords();
  // Taking a child of the temporary document is fine in yaml-cpp, since a node shares ownership of
  // the memory its document lives in.
  const YAML::Node proxies =
      YAML::Load(ClashFormatter(Keys()).FormatWithPassword(records, kDeliveryCredential))["proxies"];
  // The HTTP/2 transport is Clash's "h2" with its host list and path, not
  // "http" (HTTP/1.1 camouflage, which an HTTP/2 server refuses).
  const YAML::Node vmess_h2 = proxies[6];
  EXPECT_EQ("h2", vmess_h2["network"].as<std::string>());
  // Looking up a missing key on a const node adds nothing to it and gives a node that converts to
  // false.
  EXPECT_FALSE(vmess_h2["http-opts"]);
  EXPECT_EQ("/h", vmess_h2["h2-opts"]["path"].as<std::string>());
  // The host has to be a list with one entry, so this stops the test before the entry is read by
  // index.
  ASSERT_EQ(1u, vmess_h2["h2-opts"]["host"].size());
  EXPECT_EQ("fr.example.com", vmess_h2["h2-opts"]["host"][0].as<std::string>());
  EXPECT_EQ("aes-128-gcm", vmess_h2["cipher"].as<std::string>());
  // alterId is always written, 0 included.
  EXPECT_EQ(0, vmess_h2["alterId"].as<int>());
  // Record 5 is the contrast to record 6: the same protocol over WebSocket, with its path under
  // ws-opts.
  EXPECT_EQ("ws", proxies[5]["network"].as<std::string>());
  EXPECT_EQ("/vm", proxies[5]["ws-opts"]["path"].as<std::string>());
  // ALPN entries lose the blanks around the commas.
  const YAML::Node alpn = proxies[8]["alpn"];
  ASSERT_EQ(2u, alpn.size());
  EXPECT_EQ("h3", alpn[0].as<std::string>());
  EXPECT_EQ("h3-29", alpn[1].as<std::string>());
}

// The one user id of VMess, VLESS and TUIC, in every format that carries
// them: never the 64-hex credential, which clients refuse or hash into
// another id.
TEST(SubscriptionFormatsTest, VMessAndVLESSCarryTheCanonicalUUIDEverywhere) {
  // SubscriberUUID needs 32 leading hex digits, writes them in lower case and groups them
  // 8-4-4-4-12, ignoring what follows. An empty result means that there is no usable id.
  struct Case {
    std::string credential, uuid;
  };
  // The rows cover upper case, exactly 32 digits with nothing after them, one digit too few, a "g"
  // as the 32nd character, and no credential at all.
  const Case cases[] = {
      {kDeliveryCredential, kDeliveryUUID},
      {"ABCDEF0123456789ABCDEF0123456789" + std::string(32, '0'), "abcdef01-2345-6789-abcd-ef0123456789"},
      {std::string(32, 'f'), "ffffffff-ffff-ffff-ffff-ffffffffffff"},
      {std::string(31, 'f'), ""},
      {"0123456789abcdef0123456789abcdeg" + std::string(32, '0'), ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.uuid, SubscriberUUID(c.credential)) << c.credential;

  auto records = DeliveryRecords();
  // Other protocols carry the raw credential as their password, so their entries must be gone
  // before the search at the end of the test can demand that it appears nowhere.
  std::erase_if(records, [](const dto::Node& n) { return n.Protocol != "vless" && n.Protocol != "vmess"; });
  const std::string links =
      shared::utils::Base64Decode(Base64Formatter(Keys()).FormatWithPassword(records, kDeliveryCredential));
  std::istringstream in(links);
  // The loop's own step counts the lines, whichever branch a link takes. Three are due: the VLESS
  // record with settings and the two VMess records.
  int seen = 0;
  for (std::string link; std::getline(in, link); ++seen) {
    if (link.starts_with("vless://")) {
      EXPECT_TRUE(link.starts_with("vless://" + kDeliveryUUID + "@")) << link;
    } else {
      const auto v = nlohmann::json::parse(shared::utils::Base64Decode(link.substr(8)));
      EXPECT_EQ(kDeliveryUUID, v["id"]) << link;
    }
  }
  EXPECT_EQ(3, seen);  // the VLESS record without settings has no link
  const std::string surge = SurgeFormatter(Keys()).FormatWithPassword(records, kDeliveryCredential);
  // Only the VMess lines can satisfy this, since Surge gets no line for VLESS.
  EXPECT_NE(std::string::npos, surge.find("username=" + kDeliveryUUID)) << surge;
  for (const auto& out : {links, surge, ClashFormatter(Keys()).FormatWithPassword(records, kDeliveryCredential)}) {
    // The VMess payloads inside the links are still base64 at this point, so this search does not
    // see into them. The parsed id checked above covers those.
    EXPECT_EQ(std::string::npos, out.find(kDeliveryCredential)) << out;
  }
}

// What a format cannot express is left out of it, never written as an
// entry or line that cannot connect.
TEST(SubscriptionFormatsTest, FormatsLeaveOutWhatTheyCannotExpress) {
  namespace nvo = domain::node::valueobjects;
  const auto base = DeliveryRecords();
  // Copies a fixture record, names it "probe" and applies one change to the copy. The base list
  // stays as it is, so the cases do not influence one another.
  const auto with = [&](std::size_t i, auto change) {
    dto::Node node = base[i];
    node.Name = "probe";
    change(node);
    return node;
  };
  struct Case {
    std::string what;
    dto::Node node;
    // Whether each format is expected to write one entry for the node, or none.
    bool clash, surge;
  };
  // Cases that pass a base record unchanged stand beside altered ones, so that a false result can
  // be traced to the one setting that differs.
  const Case cases[] = {
      {"VMess over QUIC",
       with(6,
            [](dto::Node& n) {
              // QUIC is a transport neither format can write, so the node disappears from both.
              n.VMessConfig = nvo::NewVMessConfig(0, "auto", "quic", "", "", "", true, "q.example.com", false);
            }),
       false, false},
      {"VMess over HTTP/2", base[6], true, false},
      {"VMess over gRPC",
       with(6,
            [](dto::Node& n) {
              // gRPC separates the two formats: Clash has an entry for it, Surge has no line, and
              // the Trojan case over gRPC below behaves the same.
              n.VMessConfig = nvo::NewVMessConfig(0, "auto", "grpc", "", "", "svc", true, "", false);
            }),
       true, false},
      {"VMess over ws", base[5], true, true},
      {"Trojan over gRPC", base[3], true, false},
      {"Trojan over ws", base[2], true, true},
      {"Hysteria2 with salamander", base[7], true, false},
      {"Hysteria2 without obfuscation",
       with(7,
            [](dto::Node& n) {
              n.Hysteria2Config =
                  nvo::NewHysteria2Config("placeholder", "bbr", "", "", std::nullopt, 100, "", false, "");
            }),
       true, true},
      {"VLESS", base[4], true, false},
      {"Shadowsocks with v2ray-plugin",
       with(0,
            [](dto::Node& n) {
              // Clash knows this plugin under its own options, while Surge has no way to write it
              // and drops the node.
              n.Plugin = "v2ray-plugin";
              n.PluginOpts = std::map<std::string, std::string>{{"tls", ""}, {"host", "v.example.com"}};
            }),
       true, false},
      {"Shadowsocks with obfs-local without its mode",
       with(0,
            [](dto::Node& n) {
              // Replaces all of the plugin's options, so the "obfs" mode is gone while the plugin
              // itself stays. The node is left out of both formats; no mode is assumed for it.
              n.PluginOpts = std::map<std::string, std::string>{{"obfs-host", "h.example"}};
            }),
       false, false},
      {"Shadowsocks with kcptun",
       with(0,
            [](dto::Node& n) {
              // A plugin neither format knows. Writing the node without the plugin would give an
              // entry that cannot connect, so it is left out.
              n.Plugin = "kcptun";
              n.PluginOpts.reset();
            }),
       false, false},
      {"Shadowsocks without a cipher", with(1, [](dto::Node& n) { n.EncryptionMethod.clear(); }), false, false},
  };
  // Gathers every document, those with an empty proxy list included, for one schema check after
  // the loop.
  std::vector<std::string> documents;
  for (const auto& c : cases) {
    const std::string clash = ClashFormatter(Keys()).FormatWithPassword({c.node}, kDeliveryCredential);
    documents.push_back(clash);
    EXPECT_EQ(c.clash ? 1u : 0u, YAML::Load(clash)["proxies"].size()) << c.what << "\n" << clash;
    const std::string surge = SurgeFormatter(Keys()).FormatWithPassword({c.node}, kDeliveryCredential);
    // The bare section header is what Surge renders for no lines at all, so any difference from it
    // means that a line was written.
    EXPECT_EQ(c.surge, surge != "[Proxy]") << c.what << "\n" << surge;
  }
  testing::ExpectClashSchemaValid(documents);
}

TEST(SubscriptionFormatsTest, SurgeLinesInSurgesOwnForms) {
  const auto records = DeliveryRecords();
  // A copy of the WebSocket record that is switched to plain TCP below, so that both shapes of a
  // VMess line appear in one output.
  auto vmess_tcp = records[5];
  // The first argument is 2 where the other calls here pass 0, and TLS is off. The expected line
  // then has no vmess-aead, tls, sni or ws fields.
  vmess_tcp.VMessConfig =
      domain::node::valueobjects::NewVMessConfig(2, "chacha20-poly1305", "tcp", "", "", "", false, "", false);
  const std::string surge =
      SurgeFormatter(Keys()).FormatWithPassword({records[5], vmess_tcp, records[8]}, kDeliveryCredential);
  // Comparing the whole text fixes the order of the fields and shows that lines are joined by
  // newlines with none at the end. Both copies keep the same name, since nothing numbers repeated
  // names here.
  EXPECT_EQ(
      "[Proxy]\n"
      "DE VMess = vmess, de.example.com, 443, username=" +
          kDeliveryUUID +
          ", encrypt-method=auto, vmess-aead=true, tls=true, sni=de.example.com, ws=true, ws-path=/vm, "
          "ws-headers=Host:de.example.com\n"
          "DE VMess = vmess, de.example.com, 443, username=" +
          kDeliveryUUID +
          ", encrypt-method=chacha20-poly1305\n"
          "KR TUIC = tuic-v5, kr.example.com, 9443, uuid=" +
          kDeliveryUUID + ", password=" + kDeliveryCredential + ", sni=kr.example.com, alpn=h3",
      surge);
}

// The operator's "h3, h3-29" reaches every client as two protocols; the
// stored text is left as it is for the node agent.
TEST(SubscriptionFormatsTest, TUICALPNIsTrimmedInEveryFormat) {
  // Plain auto copies the record, so it outlives the list that the call returns.
  const auto tuic = DeliveryRecords()[8];
  // Guards the premise: if the fixture's text lost its blank after the comma, the checks below
  // would pass without anything having been trimmed.
  ASSERT_EQ("h3, h3-29", tuic.TUICConfig->ALPN());
  const std::string link =
      shared::utils::Base64Decode(Base64Formatter(Keys()).FormatWithPassword({tuic}, kDeliveryCredential));
  // The comma is escaped as %2C, and a blank left in would stand between it and "h3-29". The
  // ampersands on both sides pin the complete value.
  EXPECT_NE(std::string::npos, link.find("&alpn=h3%2Ch3-29&")) << link;
  const YAML::Node clash = YAML::Load(ClashFormatter(Keys()).FormatWithPassword({tuic}, kDeliveryCredential));
  EXPECT_EQ((std::vector<std::string>{"h3", "h3-29"}), clash["proxies"][0]["alpn"].as<std::vector<std::string>>());
  // Surge gets only the first protocol. Checking the end of the text also shows that "h3-29" does
  // not follow it.
  EXPECT_TRUE(SurgeFormatter(Keys()).FormatWithPassword({tuic}, kDeliveryCredential).ends_with(", alpn=h3"));
}

// Names that break lines or look like YAML syntax still read back as
// themselves; Surge gets its stated substitutes.
TEST(SubscriptionFormatsTest, NamesReadBackInClashAndSurge) {
  struct Case {
    std::string name, surge;
  };
  // Surge turns line separators into blanks and trims the ends, and swaps comma, equals sign and
  // hash for their full-width forms. A name with nothing left becomes "node_1". The expected text
  // for "a,b=c" is split into pieces because a hex escape takes every hex digit that follows, so
  // "b" and "c" would become part of the byte before them.
  const Case cases[] = {
      {"plain", "plain"},
      {"bad byte \xFF here", "bad byte \xEF\xBF\xBD here"},
      {"nel\xC2\x85ls\xE2\x80\xA8ps\xE2\x80\xA9", "nel ls ps"},
      {"a,b=c",
       "a\xEF\xBC\x8C"
       "b\xEF\xBC\x9D"
       "c"},
      {"#x", "\xEF\xBC\x83x"},
      {"\n", "node_1"},
      {"", "node_1"},
  };
  auto node = DeliveryRecords()[0];
  for (const auto& c : cases) {
    node.Name = c.name;
    const std::string clash = ClashFormatter(Keys()).FormatWithPassword({node}, kDeliveryCredential);
    // The lone byte 0xFF is not valid UTF-8 and cannot read back as itself, so Clash gets the same
    // replacement character as Surge. Every other name must return unchanged from Clash, the empty
    // one and the single newline included.
    const std::string want = c.name == "bad byte \xFF here" ? c.surge : c.name;
    EXPECT_EQ(want, YAML::Load(clash)["proxies"][0]["name"].as<std::string>()) << clash;
    EXPECT_EQ(c.surge, SurgeName(node)) << c.name;
  }
}

TEST(SubscriptionFormatsTest, SIP008IdsAreUniqueForCopiesOfOneNode) {
  const auto doc =
      nlohmann::json::parse(SIP008Formatter(Keys()).FormatWithPassword(DeliveryRecords(), kDeliveryCredential));
  std::vector<std::string> ids;
  for (const auto& server : doc["servers"]) ids.push_back(server["id"]);
  // The third Shadowsocks record is a copy with the same id as the first. The second use of
  // "node_1" gets the suffix "_2", so the servers can still be told apart by id.
  EXPECT_EQ((std::vector<std::string>{"node_1", "node_2", "node_1_2"}), ids);
}

TEST(SubscriptionFormatsTest, JSONFormatsRefuseListsWithoutShadowsocks) {
  auto records = DeliveryRecords();
  std::erase_if(records, [](const dto::Node& n) { return n.Protocol == "shadowsocks"; });
  // The client asked for a format its list cannot fill: a not-found answer
  // that says why, not a server fault.
  try {
    V2RayFormatter(Keys()).FormatWithPassword(records, kDeliveryCredential);
    // Reached only when nothing was thrown. Without it, a formatter that accepted the list would
    // let the test pass.
    ADD_FAILURE() << "v2ray accepted a list without Shadowsocks";
  } catch (const shared::errors::AppError& e) {
    EXPECT_EQ(404, e.Code());
    EXPECT_EQ("v2ray format only supports Shadowsocks protocol, please use base64 or clash format instead",
              e.Message());
  }
  try {
    SIP008Formatter(Keys()).FormatWithPassword(records, kDeliveryCredential);
    ADD_FAILURE() << "sip008 accepted a list without Shadowsocks";
  } catch (const shared::errors::AppError& e) {
    EXPECT_EQ(404, e.Code());
    EXPECT_EQ("sip008 format only supports Shadowsocks protocol, please use base64 or clash format instead",
              e.Message());
  }
  // Nothing at all is no refusal: an empty document.
  EXPECT_EQ("[]", V2RayFormatter(Keys()).FormatWithPassword({}, kDeliveryCredential));
  // An empty list passes where a list of other protocols is refused, and an empty credential makes
  // no difference when there is no server to write.
  EXPECT_EQ("{\n  \"version\": 1,\n  \"servers\": []\n}", SIP008Formatter(Keys()).FormatWithPassword({}, ""));
}

// A body held with the credential's places marked and filled for one
// subscriber is what the format renders for that subscriber: whatever the
// credential's digits, names that every format escapes its own way, the
// 2022 ciphers with and without a server key, a copy of a node.
TEST(SubscriptionFormatsTest, HeldBodiesFilledPerSubscriberAreTheRenderedBytes) {
  auto records = DeliveryRecords();
  auto odd = records[0];
  // Mixes text outside ASCII, both kinds of special characters and an invalid byte, so links,
  // JSON, YAML and Surge lines each have something to escape near the credential's places.
  odd.Name = "T\xC5\x8Dky\xC5\x8D \"ss\" #1, a=b: c/d %20 \\ \xFF";
  records.push_back(odd);
  // Without a token hash no server key is written, so these copies carry the user key alone.
  // Record 1 itself stays in the list with its hash.
  for (const char* cipher : {"2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"}) {
    auto keyless = records[1];
    keyless.EncryptionMethod = cipher;
    keyless.TokenHash.clear();
    keyless.Name = std::string(cipher) + " 'user key alone'";
    records.push_back(keyless);
  }
  // All are 64 characters long and differ in their first character and their mix of digits and
  // letters, because that decides whether YAML quotes the value. An all-digit one looks like a
  // number, while one of all "f" does not.
  const std::string credentials[] = {
      kDeliveryCredential,  shared::utils::HMACSHA256Hex("secret", "3f2a0c1e-5b6d-4e7f-8a9b-0c1d2e3f4a5b"),
      std::string(64, '0'), "1234567890123456789012345678901234567890123456789012345678901234",
      std::string(64, 'f'), "a234567890123456789012345678901234567890123456789012345678901234",
  };
  const Base64Formatter base64(Keys());
  const V2RayFormatter v2ray(Keys());
  const SIP008Formatter sip008(Keys());
  const ClashFormatter clash(Keys());
  const SurgeFormatter surge(Keys());
  // Only pointers are stored, so the formatters declared above must live until the loop ends.
  const std::pair<const char*, const SubscriptionFormatter*> formats[] = {
      {"base64", &base64}, {"v2ray", &v2ray}, {"sip008", &sip008}, {"clash", &clash}, {"surge", &surge}};
  for (const auto& [name, format] : formats) {
    ASSERT_TRUE(format->Spliceable()) << name;
    // The template is made from Inner, and Outer runs after Fill. Whatever Outer does to the whole
    // body is thus applied to text that already holds the subscriber's credential. The flag says
    // whether the credential stands as a YAML scalar, whose quotes depend on its value.
    const auto held =
        CredentialTemplate::Of([&](std::string_view credential) { return format->Inner(records, credential); },
                               format->CredentialAsYAMLScalar());
    // Stops here when nothing was held, since the loop below dereferences it.
    ASSERT_TRUE(held) << name;
    for (const auto& credential : credentials) {
      EXPECT_EQ(format->FormatWithPassword(records, credential), format->Outer(held->Fill(credential)))
          << name << " " << credential;
    }
  }
}

// Where the credential does not stand as one of its forms, or the
// rendering fails, nothing is held and the full rendering serves.
TEST(SubscriptionFormatsTest, NoBodyIsHeldWhereTheCredentialIsNotCopiedAsItIs) {
  // Each function renders the credential in a way that copying it into marked places could not
  // reproduce for every subscriber.
  const std::pair<const char*, std::function<std::string(std::string_view)>> cases[] = {
      {"upper case",
       [](std::string_view c) {
         std::string out(c);
         // The cast to unsigned char is required because std::toupper has undefined behaviour for
         // negative values other than EOF.
         for (auto& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return "password: " + out;
       }},
      {"base64 under another scheme",
       [](std::string_view c) { return "trojan://" + shared::utils::Base64Encode("x:" + std::string(c)) + "@h:1"; }},
      {"a prefix only", [](std::string_view c) { return "id " + std::string(c.substr(0, 20)); }},
      {"quoted only when it starts with a digit",
       [](std::string_view c) { return "password: " + shared::utils::YAMLScalar(c) + "\n"; }},
      {"a refused list",
       [](std::string_view c) {
         auto records = DeliveryRecords();
         std::erase_if(records, [](const dto::Node& n) { return n.Protocol == "shadowsocks"; });
         // With the Shadowsocks records removed this call throws, as the test of the JSON formats
         // shows. Of() has to answer with nothing held and not let the exception through.
         return V2RayFormatter(Keys()).FormatWithPassword(records, c);
       }},
  };
  for (const auto& [name, render] : cases) EXPECT_FALSE(CredentialTemplate::Of(render)) << name;
  // Told that it is YAML, the quoting is the scalar's own.
  const auto yaml = CredentialTemplate::Of(
      [](std::string_view c) { return "password: " + shared::utils::YAMLScalar(c) + "\n"; }, true);
  ASSERT_TRUE(yaml);
  // The value starts with a digit and is filled in with quotes; the next one starts with a letter
  // and gets none. One held body serves both.
  EXPECT_EQ("password: '0" + std::string(63, 'a') + "'\n", yaml->Fill("0" + std::string(63, 'a')));
  EXPECT_EQ("password: a" + std::string(63, '0') + "\n", yaml->Fill("a" + std::string(63, '0')));
  // One the credential never reaches is held as it is.
  const auto constant = CredentialTemplate::Of([](std::string_view) { return std::string("same for all"); });
  ASSERT_TRUE(constant);
  // There is no place to fill, so Fill returns the text unchanged.
  EXPECT_EQ("same for all", constant->Fill(kDeliveryCredential));
}

TEST(SubscriptionFormatsTest, EmptyListsAndEmptyCredential) {
  EXPECT_EQ("", Base64Formatter(Keys()).FormatWithPassword({}, kDeliveryCredential));
  EXPECT_EQ("proxies: []\n", ClashFormatter(Keys()).FormatWithPassword({}, kDeliveryCredential));
  EXPECT_EQ("[Proxy]", SurgeFormatter(Keys()).FormatWithPassword({}, kDeliveryCredential));

  // Without a credential: the Trojan short link in the list, and no entry
  // or line at all where nothing could connect.
  const auto records = DeliveryRecords();
  // Format renders without a credential, unlike the FormatWithPassword calls above.
  const std::string links = shared::utils::Base64Decode(Base64Formatter(Keys()).Format(records));
  // The part before "@" is empty because there is no password. The name is percent-encoded, so "US
  // <Trojan> & ws" becomes "US%20%3CTrojan%3E%20%26%20ws".
  EXPECT_NE(std::string::npos, links.find("trojan://@us.example.com:443#US%20%3CTrojan%3E%20%26%20ws")) << links;
  // An empty credential gives an empty user id, so no VLESS link can be built.
  EXPECT_EQ(std::string::npos, links.find("vless://")) << links;
  EXPECT_EQ("proxies: []\n", ClashFormatter(Keys()).Format(records));
  EXPECT_EQ("[Proxy]", SurgeFormatter(Keys()).Format(records));
}

TEST(SubscriptionFormatsTest, SurgeShadowsocksPluginPartNeedsObfsLocalAndObfs) {
  auto node = DeliveryRecords()[0];
  node.Name = "n";
  // Everything up to the plugin part is the same in each case, so a case only states the tail that
  // follows it.
  const std::string prefix =
      "[Proxy]\nn = ss, hk.example.com, 8388, encrypt-method=aes-256-gcm, password=" + kDeliveryCredential +
      ", udp-relay=true";
  struct Case {
    std::string plugin;
    std::map<std::string, std::string> opts;
    std::optional<std::string> tail;  // nothing: no line
  };
  // The third row has no plugin and keeps its line with nothing added, while the last two have one
  // that cannot be written and lose the line. That is why an empty tail and a missing tail are
  // different values.
  const Case cases[] = {
      {"obfs-local", {{"obfs", "tls"}, {"obfs-host", "h.example"}}, ", obfs=tls, obfs-host=h.example"},
      {"obfs-local", {{"obfs", "http"}}, ", obfs=http"},
      {"", {}, ""},
      {"obfs-local", {{"obfs-host", "h.example"}}, std::nullopt},
      {"v2ray-plugin", {{"obfs", "tls"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both fields are overwritten in every round, so nothing of an earlier case or of the
    // fixture's own plugin remains.
    node.Plugin = c.plugin;
    node.PluginOpts = c.opts;
    EXPECT_EQ(c.tail ? prefix + *c.tail : "[Proxy]",
              SurgeFormatter(Keys()).FormatWithPassword({node}, kDeliveryCredential))
        << c.plugin;
  }
}

}  // namespace
}  // namespace tavok::application::node::usecases
