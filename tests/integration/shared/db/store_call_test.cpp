// How a store tells "the database could not answer" from an answer, against
// the real MariaDB behind a relay that can stop answering or refuse: the
// first is StoreUnavailable (agents answer 503 and come back), never an
// empty row, and never mixed up with a statement the server refused.
#include "internal/shared/db/store_call.hpp"

#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/shared/config/config.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/db/transaction.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/tcp_proxy.hpp"
#include "tests/support/test_env.hpp"

namespace tavok::shared::db {
namespace {

using namespace std::chrono_literals;

class StoreCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    cfg_ = testing::CreateScratchDatabase("storecall");
    created_ = true;
    soci::session s(soci::mysql, testing::SociConnectString(cfg_));
    s << "CREATE TABLE things (id BIGINT UNSIGNED PRIMARY KEY, name VARCHAR(20) NOT NULL)";
    s << "INSERT INTO things VALUES (1, 'one')";
    proxy_ = std::make_unique<testing::TcpProxy>(cfg_.Host, static_cast<std::uint16_t>(cfg_.Port));
    auto relayed = cfg_;
    relayed.Host = "127.0.0.1";
    relayed.Port = proxy_->Port();
    relayed.ConnectTimeoutSeconds = 1;
    relayed.ReadTimeoutSeconds = 1;
    relayed.WriteTimeoutSeconds = 1;
    db_ = Database::Open(relayed, {}, testing::QuietLogger());
  }
  void TearDown() override {
    db_.reset();
    proxy_.reset();
    if (created_) testing::DropDatabase(cfg_);
  }

  std::optional<std::string> NameOf(unsigned long long id, const Context& ctx = Context::Background()) {
    return SelectOne("failed to get thing", [&] {
      Conn conn = SessionFor(ctx, db_, Tx::Own);
      std::vector<std::string> names;
      std::string name;
      soci::statement st =
          (conn->prepare << "SELECT name FROM things WHERE id = :id", soci::into(name), soci::use(id, "id"));
      st.execute();
      while (st.fetch()) names.push_back(name);
      return names;
    });
  }
  long long Rename(const std::string& table) {
    return Execute("failed to rename thing", [&] {
      Conn conn = SessionFor(Context::Background(), db_, Tx::Own);
      soci::statement st = (conn->prepare << "UPDATE " + table + " SET name = 'uno' WHERE id = 1");
      st.execute(true);
      return st.get_affected_rows();
    });
  }
  // A statement that changes nothing: what a stalled relay holds back may
  // still reach the server once it forwards again.
  void Touch() {
    Execute("failed to touch things", [&] {
      Conn conn = SessionFor(Context::Background(), db_, Tx::Own);
      *conn << "DO 1";
      return 0;
    });
  }

  config::DatabaseConfig cfg_;
  bool created_ = false;
  std::unique_ptr<testing::TcpProxy> proxy_;
  std::shared_ptr<Database> db_;
};

TEST_F(StoreCallTest, AMissingRowIsNothingAndARefusedStatementIsNoOutage) {
  EXPECT_EQ(NameOf(1), "one");
  EXPECT_EQ(NameOf(2), std::nullopt);
  EXPECT_EQ(Rename("things"), 1);
  EXPECT_EQ(NameOf(1), "uno");
  try {
    Rename("no_such_table");
    ADD_FAILURE() << "a statement on a missing table went through";
  } catch (const StoreUnavailable& e) {
    ADD_FAILURE() << "taken for an outage: " << e.what();
  } catch (const std::exception& e) {
    EXPECT_FALSE(IsUnavailable(std::current_exception()));
    EXPECT_EQ(ErrorCode(std::current_exception()), kErrNoSuchTable);
    EXPECT_EQ(std::string(e.what()).rfind("failed to rename thing: ", 0), 0u) << e.what();
  }
}

// A server that stops answering, one that refuses connections, and a
// caller whose time ran out waiting: each is StoreUnavailable, whatever the
// statement, and the store serves again once the server is back.
TEST_F(StoreCallTest, AServerThatCannotAnswerIsUnavailableNeverAMissingRow) {
  ASSERT_EQ(NameOf(1), "one");
  struct Case {
    const char* name;
    void (testing::TcpProxy::*mode)();
  };
  for (const Case& c : {Case{"stalled", &testing::TcpProxy::Stall}, Case{"refusing", &testing::TcpProxy::Refuse}}) {
    (proxy_.get()->*c.mode)();
    const auto started = std::chrono::steady_clock::now();
    for (const auto id : {1ULL, 2ULL}) {
      try {
        const auto name = NameOf(id);
        ADD_FAILURE() << c.name << ": answered " << name.value_or("nothing") << " for " << id;
      } catch (const StoreUnavailable& e) {
        EXPECT_EQ(std::string(e.what()).rfind("failed to get thing: ", 0), 0u) << c.name << ": " << e.what();
        EXPECT_TRUE(IsUnavailable(std::current_exception())) << c.name;
      }
    }
    EXPECT_THROW(Touch(), StoreUnavailable) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << c.name;
    proxy_->Forward();
    EXPECT_EQ(NameOf(1), "one") << c.name << ": serves again";
  }

  // Every session busy, and a caller whose deadline passes waiting for one.
  PoolOptions one;
  one.max_open = 1;
  auto small = Database::Open(cfg_, one, testing::QuietLogger());
  Conn held = small->Acquire(Context::Background());
  EXPECT_THROW(SelectRows("failed to list things",
                          [&] { return SessionFor(Context::Background().WithTimeout(100ms), small, Tx::Own); }),
               StoreUnavailable);
}

}  // namespace
}  // namespace tavok::shared::db
