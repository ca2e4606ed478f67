#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "internal/application/node/usecases/clash_surge_formatter.hpp"
#include "internal/application/node/usecases/subscription_formatter.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "tests/support/delivery_fixtures.hpp"
#include "tests/support/golden.hpp"

namespace tavok::application::node::usecases {
namespace {

using test::DeliveryKeys;
using test::DeliveryRecords;
using test::kDeliveryCredential;

const std::filesystem::path kGoldenDir = std::filesystem::path(TAVOK_SOURCE_DIR) / "tests/unit/application/node/golden";

void ExpectGolden(const std::string& name, const std::string& actual) {
  testing::ExpectGolden(kGoldenDir / name, actual);
}

domain::node::NodeServerCredentials Keys() { return domain::node::NodeServerCredentials(DeliveryKeys()); }

TEST(SubscriptionFormatsTest, EveryFormatWritesTheFixtureExactly) {
  const auto records = DeliveryRecords();
  const auto base64 = Base64Formatter(Keys()).FormatWithPassword(records, kDeliveryCredential);
  // The links themselves are the readable golden; the body is their base64.
  ExpectGolden("base64_links.txt", shared::utils::Base64Decode(base64));
  ExpectGolden("base64_body.txt", base64);
  ExpectGolden("clash.yaml", ClashFormatter(Keys()).FormatWithPassword(records, kDeliveryCredential));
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

TEST(SubscriptionFormatsTest, ShadowsocksPasswordIsShapedPerCipher) {
  const auto keys = Keys();
  const std::string server128 = keys.GenerateSS2022ServerKey(test::kDeliveryTokenHash, "2022-blake3-aes-128-gcm");
  const std::string server256 = keys.GenerateSS2022ServerKey(test::kDeliveryTokenHash, "2022-blake3-aes-256-gcm");
  ASSERT_EQ(24u, server128.size());
  ASSERT_EQ(44u, server256.size());
  struct Case {
    std::string cipher, token_hash, credential, want;
  };
  const std::string user16 = "ASNFZ4mrze8BI0VniavN7w==";
  const std::string user32 = "ASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4mrze8=";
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
  EXPECT_EQ(
      (std::vector<std::string>{"ss", "ss", "trojan", "trojan", "vless", "vmess", "vmess", "hysteria2", "tuic", "ss"}),
      types);
  EXPECT_EQ(kDeliveryCredential, doc["proxies"][7]["password"].as<std::string>());
  EXPECT_EQ(kDeliveryCredential, doc["proxies"][8]["password"].as<std::string>());
  EXPECT_EQ("01234567-89ab-cdef-0123-456789abcdef", doc["proxies"][8]["uuid"].as<std::string>());

  const std::string outputs[] = {
      shared::utils::Base64Decode(Base64Formatter(Keys()).FormatWithPassword(records, kDeliveryCredential)),
      ClashFormatter(Keys()).FormatWithPassword(records, kDeliveryCredential),
      SurgeFormatter(Keys()).FormatWithPassword(records, kDeliveryCredential),
  };
  for (const auto& out : outputs) {
    EXPECT_EQ(std::string::npos, out.find("placeholder")) << out;
    EXPECT_NE(std::string::npos, out.find("hysteria2")) << out;
    EXPECT_NE(std::string::npos, out.find("tuic")) << out;
  }
}

TEST(SubscriptionFormatsTest, ClashKeepsEveryValueItsType) {
  auto records = DeliveryRecords();
  records[0].Name = "yes";
  records[1].Name = "0x1F";
  const YAML::Node doc = YAML::Load(ClashFormatter(Keys()).FormatWithPassword(records, kDeliveryCredential));
  // A quoted scalar carries the tag "!"; a plain one "?", which a reader
  // resolves by its looks.
  EXPECT_EQ("!", doc["proxies"][0]["name"].Tag());
  EXPECT_EQ("!", doc["proxies"][1]["name"].Tag());
  EXPECT_EQ("!", doc["proxies"][1]["server"].Tag());
  EXPECT_EQ("!", doc["proxies"][0]["password"].Tag());
  EXPECT_EQ("?", doc["proxies"][0]["port"].Tag());
  EXPECT_EQ(8388, doc["proxies"][0]["port"].as<int>());
  EXPECT_TRUE(doc["proxies"][0]["udp"].as<bool>());
}

TEST(SubscriptionFormatsTest, ClashTransportOptionsFollowTheNetwork) {
  const auto records = DeliveryRecords();
  const YAML::Node proxies =
      YAML::Load(ClashFormatter(Keys()).FormatWithPassword(records, kDeliveryCredential))["proxies"];
  const YAML::Node vmess_http = proxies[6];
  EXPECT_EQ("http", vmess_http["network"].as<std::string>());
  EXPECT_FALSE(vmess_http["h2-opts"]);
  EXPECT_EQ("/h", vmess_http["http-opts"]["path"][0].as<std::string>());
  EXPECT_EQ("fr.example.com", vmess_http["http-opts"]["headers"]["Host"][0].as<std::string>());
  // ALPN entries lose the blanks around the commas.
  const YAML::Node alpn = proxies[8]["alpn"];
  ASSERT_EQ(2u, alpn.size());
  EXPECT_EQ("h3", alpn[0].as<std::string>());
  EXPECT_EQ("h3-29", alpn[1].as<std::string>());
}

TEST(SubscriptionFormatsTest, SIP008IdsAreUniqueForCopiesOfOneNode) {
  const auto doc =
      nlohmann::json::parse(SIP008Formatter(Keys()).FormatWithPassword(DeliveryRecords(), kDeliveryCredential));
  std::vector<std::string> ids;
  for (const auto& server : doc["servers"]) ids.push_back(server["id"]);
  EXPECT_EQ((std::vector<std::string>{"node_1", "node_2", "node_1_2"}), ids);
}

TEST(SubscriptionFormatsTest, JSONFormatsRefuseListsWithoutShadowsocks) {
  auto records = DeliveryRecords();
  std::erase_if(records, [](const dto::Node& n) { return n.Protocol == "shadowsocks"; });
  try {
    V2RayFormatter(Keys()).FormatWithPassword(records, kDeliveryCredential);
    ADD_FAILURE() << "v2ray accepted a list without Shadowsocks";
  } catch (const shared::errors::Error& e) {
    EXPECT_STREQ("v2ray format only supports Shadowsocks protocol, please use base64 or clash format instead",
                 e.what());
  }
  try {
    SIP008Formatter(Keys()).FormatWithPassword(records, kDeliveryCredential);
    ADD_FAILURE() << "sip008 accepted a list without Shadowsocks";
  } catch (const shared::errors::Error& e) {
    EXPECT_STREQ("sip008 format only supports Shadowsocks protocol, please use base64 or clash format instead",
                 e.what());
  }
  // Nothing at all is no refusal: an empty document.
  EXPECT_EQ("[]", V2RayFormatter(Keys()).FormatWithPassword({}, kDeliveryCredential));
  EXPECT_EQ("{\n  \"version\": 1,\n  \"servers\": []\n}", SIP008Formatter(Keys()).FormatWithPassword({}, ""));
}

TEST(SubscriptionFormatsTest, EmptyListsAndEmptyCredential) {
  EXPECT_EQ("", Base64Formatter(Keys()).FormatWithPassword({}, kDeliveryCredential));
  EXPECT_EQ("proxies: []\n", ClashFormatter(Keys()).FormatWithPassword({}, kDeliveryCredential));
  EXPECT_EQ("[Proxy]", SurgeFormatter(Keys()).FormatWithPassword({}, kDeliveryCredential));

  // Without a credential: the Trojan short link, no password key in Clash,
  // and no entry for the protocols whose user id is the credential.
  const auto records = DeliveryRecords();
  const std::string links = shared::utils::Base64Decode(Base64Formatter(Keys()).Format(records));
  EXPECT_NE(std::string::npos, links.find("trojan://@us.example.com:443#US+%3CTrojan%3E+%26+ws")) << links;
  EXPECT_EQ(std::string::npos, links.find("vless://")) << links;
  const YAML::Node proxies = YAML::Load(ClashFormatter(Keys()).Format(records))["proxies"];
  EXPECT_FALSE(proxies[0]["password"]);
  EXPECT_EQ(5u, proxies.size());  // ss, ss, trojan, trojan, the copy
}

TEST(SubscriptionFormatsTest, SurgeShadowsocksPluginPartNeedsObfsLocalAndObfs) {
  auto node = DeliveryRecords()[0];
  node.Name = "n";
  const std::string prefix =
      "[Proxy]\nn = ss, hk.example.com, 8388, encrypt-method=aes-256-gcm, password=" + kDeliveryCredential +
      ", udp-relay=true";
  struct Case {
    std::string plugin;
    std::map<std::string, std::string> opts;
    std::string tail;
  };
  const Case cases[] = {
      {"obfs-local", {{"obfs", "tls"}, {"obfs-host", "h.example"}}, ", obfs=tls, obfs-host=h.example"},
      {"obfs-local", {{"obfs", "http"}}, ", obfs=http"},
      {"obfs-local", {{"obfs-host", "h.example"}}, ""},
      {"v2ray-plugin", {{"obfs", "tls"}}, ""},
  };
  for (const auto& c : cases) {
    node.Plugin = c.plugin;
    node.PluginOpts = c.opts;
    EXPECT_EQ(prefix + c.tail, SurgeFormatter(Keys()).FormatWithPassword({node}, kDeliveryCredential)) << c.plugin;
  }
}

}  // namespace
}  // namespace tavok::application::node::usecases
