#include "internal/domain/node/server_credentials.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavok::domain::node {
namespace {

// SHA-256 hex of "node_example-token", as a node row stores it. The expected
// credentials were computed apart from this code (HMAC-SHA256 keyed with the
// label over these 64 ASCII characters).
constexpr const char* kTokenHash = "1a81352735578a2b5f1de9967bc5da5aacbd53f3c9c47b87b6ac41ca22b3555b";

NodeServerCredentials Defaults() {
  return NodeServerCredentials(
      ServerCredentialKeys{"tavok-trojan-server-pw", "tavok-ss-server-pw", "tavok-ss2022-srvk"});
}

TEST(ServerCredentials, GoldenDerivations) {
  const NodeServerCredentials creds = Defaults();
  EXPECT_EQ(creds.GenerateTrojanServerPassword(kTokenHash),
            "16dee81cae28c28279da48a4fadecb6454e5b99160f80f46089bd2131c053003");
  EXPECT_EQ(creds.GenerateShadowsocksServerPassword(kTokenHash, "aes-256-gcm"),
            "69a528cf696ab6fd3006053ed59c833cd1a5318c6aafdc6e0f6682d414796d50");
  EXPECT_EQ(creds.GenerateSS2022ServerKey(kTokenHash, "2022-blake3-aes-128-gcm"), "7sfXe4ZDPFHBkPP/z2w2Tw==");
  EXPECT_EQ(creds.GenerateSS2022ServerKey(kTokenHash, "2022-blake3-aes-256-gcm"),
            "7sfXe4ZDPFHBkPP/z2w2T88Ol3u39w4isREWCSpQdCg=");
}

TEST(ServerCredentials, LabelsComeFromTheKeys) {
  // Another label for one derivation changes that derivation only.
  const NodeServerCredentials other(ServerCredentialKeys{"other-label", "tavok-ss-server-pw", "tavok-ss2022-srvk"});
  EXPECT_EQ(other.GenerateTrojanServerPassword(kTokenHash),
            "ee68cc2250bb8ce3b86c8bfc7841e86f23d73b505ffa81cd456e669196976730");
  EXPECT_EQ(other.GenerateShadowsocksServerPassword(kTokenHash, "aes-256-gcm"),
            Defaults().GenerateShadowsocksServerPassword(kTokenHash, "aes-256-gcm"));
}

TEST(ServerCredentials, MethodsAndSizes) {
  const NodeServerCredentials creds = Defaults();
  struct Case {
    std::string method;
    int key_size;
    std::size_t password_length;
  };
  for (const Case& c : {Case{"2022-blake3-aes-128-gcm", 16, 24}, Case{"2022-blake3-aes-256-gcm", 32, 44},
                        Case{"2022-blake3-chacha20-poly1305", 32, 44}, Case{"aes-256-gcm", 0, 64},
                        Case{"chacha20-ietf-poly1305", 0, 64}, Case{"2022-BLAKE3-AES-128-GCM", 0, 64}}) {
    EXPECT_EQ(GetSS2022KeySize(c.method), c.key_size) << c.method;
    EXPECT_EQ(IsSS2022Method(c.method), c.key_size != 0) << c.method;
    const std::string password = creds.GenerateShadowsocksServerPassword(kTokenHash, c.method);
    EXPECT_EQ(password.size(), c.password_length) << c.method;
    // A 2022 method's password is its key; classic methods get no key.
    EXPECT_EQ(creds.GenerateSS2022ServerKey(kTokenHash, c.method), c.key_size ? password : "") << c.method;
  }
  // The two 32-byte methods share one key, and every classic method one
  // password.
  EXPECT_EQ(creds.GenerateSS2022ServerKey(kTokenHash, "2022-blake3-aes-256-gcm"),
            creds.GenerateSS2022ServerKey(kTokenHash, "2022-blake3-chacha20-poly1305"));
  EXPECT_EQ(creds.GenerateShadowsocksServerPassword(kTokenHash, "aes-256-gcm"),
            creds.GenerateShadowsocksServerPassword(kTokenHash, "rc4-md5"));
  EXPECT_NE(creds.GenerateTrojanServerPassword(kTokenHash),
            creds.GenerateShadowsocksServerPassword(kTokenHash, "aes-256-gcm"));
}

TEST(ServerCredentials, NothingToDeriveFrom) {
  const NodeServerCredentials creds = Defaults();
  EXPECT_EQ(creds.GenerateTrojanServerPassword(""), "");
  EXPECT_EQ(creds.GenerateShadowsocksServerPassword("", "aes-256-gcm"), "");
  EXPECT_EQ(creds.GenerateShadowsocksServerPassword("", "2022-blake3-aes-128-gcm"), "");
  EXPECT_EQ(creds.GenerateSS2022ServerKey("", "2022-blake3-aes-128-gcm"), "");
  // The hash is taken as stored: upper-case hex is another message.
  std::string upper = kTokenHash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NE(creds.GenerateTrojanServerPassword(upper), creds.GenerateTrojanServerPassword(kTokenHash));
}

}  // namespace
}  // namespace tavok::domain::node
