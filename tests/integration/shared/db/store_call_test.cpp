// How a store tells "the database could not answer" from an answer, against
// the real MariaDB behind a relay that can stop answering or refuse: the
// first is StoreUnavailable (agents answer 503 and come back), never an
// empty row, and never mixed up with a statement the server refused.
#include "internal/shared/db/store_call.hpp"

#include <gtest/gtest.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/shared/config/config.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/db/statement.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"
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
    db_ = Relayed(1);
  }
  // A pool on the relay whose connect, read and write time-outs are
  // `timeout` seconds.
  std::shared_ptr<Database> Relayed(std::int64_t timeout, PoolOptions options = {}) const {
    auto relayed = cfg_;
    relayed.Host = "127.0.0.1";
    relayed.Port = proxy_->Port();
    relayed.ConnectTimeoutSeconds = timeout;
    relayed.ReadTimeoutSeconds = timeout;
    relayed.WriteTimeoutSeconds = timeout;
    return Database::Open(relayed, options, testing::QuietLogger());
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

// A request waits on the database at most one time-out, whatever the pool
// holds. Sessions idle when one loses its server are not lent (each would
// cost a request its own time-out on a server that stopped answering), an
// acquisition ends by the caller's deadline however it gets its session
// (dialled or waited for), and without a deadline within one connect
// time-out. Each row stalls the relay, takes what the pool then gives, and
// ends the stall: the pool serves again.
TEST_F(StoreCallTest, AnAcquisitionWaitsAtMostOneTimeOutWhateverThePoolHolds) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::int64_t timeout;  // seconds: the pool's connect and read time-outs
    PoolOptions options;
    // Readies the pool while the server answers; what it returns is held
    // for the row (sessions in use).
    std::function<std::vector<Conn>(const std::shared_ptr<Database>&)> before;
    // What the request, once the server stalls, acquires with.
    std::function<Context()> ctx;
    std::chrono::milliseconds bound;  // how long the request may wait in all
  };
  // Four sessions used at once, then returned: the pool holds them idle.
  const auto four_idle = [](const std::shared_ptr<Database>& db) {
    std::vector<Conn> held;
    for (int i = 0; i < 4; ++i) {
      held.push_back(db->Acquire(Context::Background()));
      int one = 0;
      *held.back() << "SELECT 1", soci::into(one);
    }
    return std::vector<Conn>{};  // returned as `held` goes
  };
  PoolOptions single;
  single.max_open = 1;
  const std::vector<Case> cases = {
      {"idle sessions when one loses its server", 1, {}, four_idle, [] { return Context::Background(); }, 1900ms},
      {"a deadline before the connect time-out, nothing idle",
       3,
       {},
       [](const std::shared_ptr<Database>&) { return std::vector<Conn>{}; },
       [] { return Context::Background().WithTimeout(1200ms); },
       2000ms},
      {"every session in use, no deadline", 1, single,
       [](const std::shared_ptr<Database>& db) {
         std::vector<Conn> held;
         held.push_back(db->Acquire(Context::Background()));
         return held;
       },
       [] { return Context::Background(); }, 1900ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = Relayed(c.timeout, c.options);
    std::vector<Conn> held = c.before(db);
    ASSERT_FALSE(HasFatalFailure());
    proxy_->Stall();
    // Each request the stall meets: the first takes what the pool held and
    // finds the server not answering; those after it must not wait on it
    // again. Run apart from the test, so that a pool that waits for good
    // fails the row rather than the run.
    for (int request = 0; request < 3; ++request) {
      auto asked = std::async(std::launch::async, [&] {
        const auto started = Clock::now();
        std::exception_ptr failure;
        try {
          Conn conn = db->Acquire(c.ctx());
          int one = 0;
          *conn << "SELECT 1", soci::into(one);
        } catch (...) {
          failure = std::current_exception();
        }
        return std::pair{std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started), failure};
      });
      if (asked.wait_for(20s) != std::future_status::ready) {
        proxy_->Forward();
        held.clear();
        FAIL() << "request " << request << " still waits";
      }
      const auto [took, failure] = asked.get();
      EXPECT_LT(took, c.bound) << "request " << request;
      ASSERT_TRUE(failure) << "request " << request << " was answered by a stalled server";
      EXPECT_TRUE(IsUnavailable(failure)) << "request " << request << ": " << errors::Message(failure);
    }
    proxy_->Forward();
  }
  // The relay forwards again: a fresh pool's sessions and the fixture's serve.
  EXPECT_EQ(NameOf(1), "one");
}

// A store's own record of a failure is written once, at the store's line
// (not the helper's), with the failure under "error", before the failure
// goes up translated. A row a unique index refuses comes out as the error
// that index stands for, and a record that leaves duplicates out (a
// client's conflict is no fault of the store) stays silent for it.
TEST_F(StoreCallTest, AStoreRecordsAFailureOnceWhereItMetIt) {
  struct ThingTaken : errors::Error {
    ThingTaken() : errors::Error("thing taken") {}
  };
  testing::LogCapture logs;
  const auto insert = [&](unsigned long long id) {
    Conn conn = SessionFor(Context::Background(), db_, Tx::Own);
    return Exec(*conn, "INSERT INTO things VALUES (:id, 'x')", soci::use(id, "id"));
  };
  struct Case {
    const char* name;
    std::function<void()> call;
    std::size_t records;
    bool taken;        // answered as the index's own error
    bool unavailable;  // answered as StoreUnavailable
  };
  const std::vector<Case> cases = {
      {"a write that goes through",
       [&] {
         Execute(
             "failed to add thing", [&] { return insert(2); }, logger::OnFailure(logs.Logger(), "add thing failed"));
       },
       0, false, false},
      {"a refused statement",
       [&] {
         Execute(
             "failed to add thing", [&] { return Rename("no_such_table"); },
             logger::OnFailure(logs.Logger(), "add thing failed", "id", 3));
       },
       1, false, false},
      {"a duplicate the record leaves out",
       [&] {
         Execute(
             "failed to add thing", [&] { return insert(1); }, Duplicates("PRIMARY", ThingTaken()),
             UnlessDuplicate(logger::OnFailure(logs.Logger(), "add thing failed")));
       },
       0, true, false},
      {"a duplicate the record keeps",
       [&] {
         Execute(
             "failed to add thing", [&] { return insert(1); }, Duplicates("PRIMARY", ThingTaken()),
             logger::OnFailure(logs.Logger(), "add thing failed"));
       },
       1, true, false},
      {"a duplicate of an index no one names",
       [&] {
         Execute(
             "failed to add thing", [&] { return insert(1); }, Duplicates("uk_other", ThingTaken()),
             UnlessDuplicate(logger::OnFailure(logs.Logger(), "add thing failed")));
       },
       0, false, false},
      {"a store that cannot answer",
       [&] {
         proxy_->Stall();
         Execute(
             "failed to add thing", [&] { return insert(4); }, Duplicates("PRIMARY", ThingTaken()),
             UnlessDuplicate(logger::OnFailure(logs.Logger(), "add thing failed")));
       },
       1, false, true},
  };
  for (const Case& c : cases) {
    const std::size_t before = logs.WithMessage("add thing failed").size();
    std::exception_ptr failure;
    try {
      c.call();
    } catch (...) {
      failure = std::current_exception();
    }
    proxy_->Forward();
    const auto records = logs.WithMessage("add thing failed");
    ASSERT_EQ(records.size() - before, c.records) << c.name;
    if (c.records == 1) {
      const auto& record = records.back();
      EXPECT_EQ(record["level"], "ERROR") << c.name;
      EXPECT_NE(record["source"]["file"].get<std::string>().find("store_call_test.cpp"), std::string::npos)
          << c.name << ": " << record.dump();
      EXPECT_FALSE(record.value("error", "").empty()) << c.name << ": " << record.dump();
    }
    if (std::string(c.name) == "a write that goes through") {
      EXPECT_FALSE(failure) << c.name;
      continue;
    }
    ASSERT_TRUE(failure) << c.name;
    EXPECT_EQ(errors::Message(failure).rfind("failed to add thing: ", 0), 0u)
        << c.name << ": " << errors::Message(failure);
    EXPECT_EQ(errors::FindError<ThingTaken>(failure).has_value(), c.taken) << c.name;
    EXPECT_EQ(errors::FindError<StoreUnavailable>(failure).has_value(), c.unavailable) << c.name;
  }
}

}  // namespace
}  // namespace tavok::shared::db
