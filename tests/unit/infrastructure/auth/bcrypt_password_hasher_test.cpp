/*
 * Checks the bcrypt hasher from configured cost to verified password: which costs are accepted,
 * what a hash looks like, and which password and hash pairs match. The tests hash real passwords
 * and hand the text back to Verify, which reports a mismatch by throwing, so success is the
 * absence of an exception and failures are compared as text through ErrorOf. Hashing runs at cost
 * 4 or 5 only; bcrypt doubles its work with each step, so a higher cost here slows the tests
 * quickly.
 */
#include "internal/infrastructure/auth/bcrypt_password_hasher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/errors.hpp"

namespace tavok::infrastructure::auth {
namespace {

using ::tavok::testing::ErrorOf;

TEST(BcryptCost, OutOfRangeFallsBackToTen) {
  // A value outside 4 to 31 becomes 10, not the nearest bound: 3 gives 10 rather than 4, and 32
  // gives 10 rather than 31.
  const struct {
    std::int64_t configured;
    int used;
  } cases[] = {{3, 10},  {4, 4},  {12, 12}, {31, 31},
               {32, 10}, {0, 10}, {-1, 10}, {std::numeric_limits<std::int64_t>::max(), 10}};
  for (const auto& c : cases) {
    EXPECT_EQ(EffectiveBcryptCost(c.configured), c.used) << c.configured;
    EXPECT_EQ(BcryptPasswordHasher(c.configured).Cost(), c.used) << c.configured;
  }
}

TEST(BcryptPasswordHasher, HashesAtTheChosenCost) {
  for (int cost : {4, 5}) {
    const BcryptPasswordHasher hasher(cost);
    const std::string hash = hasher.Hash("secret123");
    // The literal 0 pads the two-digit cost, so cost 4 expects "$2b$04$". A cost of 10 or more in
    // the loop would need another way to build this text.
    EXPECT_EQ(hash.substr(0, 7), "$2b$0" + std::to_string(cost) + "$") << hash;
    EXPECT_EQ(hash.size(), 60u) << hash;
    EXPECT_NO_THROW(hasher.Verify("secret123", hash));
    EXPECT_NE(hasher.Hash("secret123"), hash);  // fresh salt each time
  }
}

TEST(BcryptPasswordHasher, VerifiesOtherPrefixesAndRefusesMismatches) {
  const BcryptPasswordHasher hasher(4);
  const std::string b = hasher.Hash("secret123");
  // For ASCII passwords $2a$ and $2y$ are the same algorithm as $2b$, so a
  // rewritten prefix stands for a hash made elsewhere.
  const std::string a = "$2a$" + b.substr(4);
  // Dropping four characters removes "$2b$" and keeps the cost, salt and digest, so the three
  // hashes differ in the version alone.
  const std::string y = "$2y$" + b.substr(4);
  // A hasher set to another cost still reads the cost from the hash.
  const BcryptPasswordHasher other_cost(12);
  for (const std::string& hash : {b, a, y}) {
    EXPECT_NO_THROW(other_cost.Verify("secret123", hash)) << hash;
    EXPECT_EQ(ErrorOf([&] { hasher.Verify("secret124", hash); }), "password verification failed") << hash;
    EXPECT_EQ(ErrorOf([&] { hasher.Verify("Secret123", hash); }), "password verification failed") << hash;
  }
}

TEST(BcryptPasswordHasher, MalformedHashes) {
  const BcryptPasswordHasher hasher(4);
  const std::string good = hasher.Hash("secret123");
  // Damaged hashes must give the same message as a wrong password. The rows include unknown
  // versions, 61 and 59 characters instead of 60, and cost 03, one below the minimum.
  for (const std::string& hash : {std::string(), std::string("secret123"), std::string("$2b$04$short"),
                                  "$2x$" + good.substr(4), "$1$" + good.substr(4), good + "x", good.substr(0, 59),
                                  std::string("$2b$03$") + good.substr(7), std::string("*0")}) {
    EXPECT_EQ(ErrorOf([&] { hasher.Verify("secret123", hash); }), "password verification failed") << hash;
  }
}

TEST(BcryptPasswordHasher, NeverCutsAPasswordShort) {
  const BcryptPasswordHasher hasher(4);
  // 72 bytes is the longest password accepted. At 73 Hash names the reason, while Verify gives its
  // ordinary mismatch.
  const std::string max(72, 'p');
  const std::string hash = hasher.Hash(max);
  EXPECT_NO_THROW(hasher.Verify(max, hash));

  EXPECT_EQ(ErrorOf([&] { hasher.Hash(max + "p"); }),
            "failed to generate password hash: bcrypt: password length exceeds 72 bytes");
  // The first 72 bytes match, but the text is not the one that was set.
  EXPECT_EQ(ErrorOf([&] { hasher.Verify(max + "p", hash); }), "password verification failed");

  // The explicit length 10 keeps the bytes after the NUL; from the literal alone the string would
  // end at "abc".
  const std::string with_nul("abc\0defgh1", 10);
  EXPECT_EQ(ErrorOf([&] { hasher.Hash(with_nul); }),
            "failed to generate password hash: bcrypt: password contains a NUL byte");
  const std::string prefix_hash = hasher.Hash("abc");
  // Code that stopped at the NUL would compare "abc" with the hash of "abc" and accept.
  EXPECT_EQ(ErrorOf([&] { hasher.Verify(with_nul, prefix_hash); }), "password verification failed");
}

TEST(BcryptPasswordHasher, ConcurrentCallsDoNotShareState) {
  const BcryptPasswordHasher hasher(4);
  std::vector<std::string> hashes;
  for (int i = 0; i < 4; ++i) hashes.push_back(hasher.Hash("password" + std::to_string(i)));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run. The rest is captured
    // by reference, which holds because the threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 4; ++i) {
          const bool match =
              ErrorOf([&] { hasher.Verify("password" + std::to_string(i), hashes[(i + t) % 4]); }).empty();
          // Thread t pairs password i with hash (i + t) % 4, so only thread 0 should see matches.
          // State leaking between calls would flip a verdict.
          if (match != (t % 4 == 0)) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tavok::infrastructure::auth
