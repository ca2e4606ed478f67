// What a usage reset writes, by many requests at once: PARTIES
// transactions (default 30), each for a subscription of its own, start
// together behind a barrier, ROUNDS times (default 5), and the deadlocks
// MariaDB ends some of them with (error 1213) are counted. Each
// transaction updates the subscription's row and replaces its usage bases
// (three rows at the new start, those of an older start deleted), in three
// forms:
//
//   range delete        the older starts deleted by one statement over the
//                       subscription's range, at the default REPEATABLE READ
//   range delete, RC    the same statements at READ COMMITTED
//   as built            the stores' own Update and Save in one transaction
//
// each once while the subscriptions have no base yet (the table emptied
// before each round) and once while each has one of an earlier start.
// Printed: the deadlocks of all the transactions, and of each round.
//
//   tavok_usage_base_deadlocks CONFIG [ROUNDS [PARTIES]]
//
// The subscriptions are the database's first PARTIES active ones
// (bench/usage_base_deadlocks.sh makes them).

#include <soci/soci.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/domain/subscription/usage.hpp"
#include "internal/infrastructure/repository/subscription_repository.hpp"
#include "internal/infrastructure/repository/usage_base_repository.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/db/statement.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/logger/logger.hpp"

namespace {

using namespace tavok;
namespace db = shared::db;
namespace sub = domain::subscription;

const char* const kTypes[] = {"node", "forward_rule", ""};

// The reset's statements as one range delete wrote them, at the given
// isolation level.
void RangeDelete(db::Database& database, std::uint64_t id, bool read_committed, std::barrier<>& start) {
  db::Conn conn = database.Acquire(shared::Context::Background());
  const unsigned long long sid = id;
  start.arrive_and_wait();
  const std::string now = db::NowDBTime();
  try {
    if (read_committed) *conn << "SET TRANSACTION ISOLATION LEVEL READ COMMITTED";
    *conn << "START TRANSACTION";
    *conn << "UPDATE subscriptions SET current_period_start = :now, updated_at = :now, version = version + 1 "
             "WHERE id = :id",
        soci::use(now, "now"), soci::use(sid, "id");
    *conn << "DELETE FROM subscription_usage_bases WHERE subscription_id = :id AND period_start <> :start",
        soci::use(sid, "id"), soci::use(now, "start");
    for (const char* type : kTypes) {
      const std::string t = type;
      *conn << "INSERT INTO subscription_usage_bases (subscription_id, period_start, resource_type, hour_upload, "
               "hour_download, hour_total, day_upload, day_download, day_total, created_at) VALUES (:id, :start, "
               ":type, 1, 2, 3, 4, 5, 6, :now) ON DUPLICATE KEY UPDATE hour_upload = VALUES(hour_upload)",
          soci::use(sid, "id"), soci::use(now, "start"), soci::use(t, "type"), soci::use(now, "now");
    }
    *conn << "COMMIT";
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    try {
      *conn << "ROLLBACK";
    } catch (...) {
    }
    std::rethrow_exception(failure);
  }
}

// The stores' own writes of a reset.
void AsBuilt(infrastructure::repository::SubscriptionRepositoryImpl& subs,
             infrastructure::repository::PeriodUsageBaseRepositoryImpl& bases, db::TransactionManager& tx,
             std::uint64_t id, std::barrier<>& start) {
  const auto ctx = shared::Context::Background();
  auto s = subs.GetByID(ctx, id);
  if (!s) throw std::runtime_error("subscription " + std::to_string(id) + " is gone");
  std::vector<sub::PeriodUsageBase> rows;
  for (const char* type : kTypes) rows.push_back({type, {1, 2, 3}, {4, 5, 6}});
  start.arrive_and_wait();
  s->ResetUsage();
  tx.RunInTransaction(ctx, [&](const shared::Context& in) {
    subs.Update(in, *s);
    bases.Save(in, id, s->CurrentPeriodStart(), rows);
  });
}

struct Form {
  const char* name;
  std::function<void(std::uint64_t, std::barrier<>&)> run;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s CONFIG [ROUNDS [PARTIES]]\n", argv[0]);
    return 2;
  }
  try {
    const auto cfg = shared::config::Load("production", argv[1]);
    const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 5;
    const int parties = argc > 3 ? std::max(2, std::stoi(argv[3])) : 30;
    shared::biztime::MustInit(cfg->Server.Timezone);
    const auto log = shared::logger::NewLoggerTo([](std::string_view) {}, shared::logger::Format::JSON,
                                                 shared::logger::Level::Error);
    auto options = db::Database::OptionsFrom(cfg->Database);
    options.max_open = std::max<std::int64_t>(options.max_open, parties + 2);
    options.max_idle = std::max<std::int64_t>(options.max_idle, parties + 2);
    auto database = db::Database::Open(cfg->Database, options, log);
    infrastructure::repository::SubscriptionRepositoryImpl subs(database, log);
    infrastructure::repository::PeriodUsageBaseRepositoryImpl bases(database, log);
    const auto tx = db::NewTransactionManager(database);

    std::vector<std::uint64_t> ids;
    {
      auto conn = database->Acquire(shared::Context::Background());
      soci::rowset<soci::row> rows =
          (conn->prepare << "SELECT id FROM subscriptions WHERE status = 'active' AND deleted_at IS NULL ORDER BY id");
      for (const auto& r : rows) ids.push_back(r.get<unsigned long long>(0));
    }
    if (static_cast<int>(ids.size()) < parties) {
      throw std::runtime_error("fewer than " + std::to_string(parties) + " active subscriptions");
    }
    ids.resize(static_cast<std::size_t>(parties));

    const std::vector<Form> forms = {
        {"range delete", [&](std::uint64_t id, std::barrier<>& b) { RangeDelete(*database, id, false, b); }},
        {"range delete, RC", [&](std::uint64_t id, std::barrier<>& b) { RangeDelete(*database, id, true, b); }},
        {"as built", [&](std::uint64_t id, std::barrier<>& b) { AsBuilt(subs, bases, *tx, id, b); }},
    };
    // One round of every party at once: its deadlocks; other failures stop
    // the bench.
    const auto round = [&](const Form& form) {
      std::barrier<> start(parties);
      std::atomic<int> deadlocks{0};
      std::atomic<int> others{0};
      std::string other;
      std::vector<std::thread> threads;
      for (const auto id : ids) {
        threads.emplace_back([&, id] {
          try {
            form.run(id, start);
          } catch (...) {
            if (db::IsDeadlock(std::current_exception())) {
              ++deadlocks;
            } else if (others++ == 0) {
              other = shared::errors::Message(std::current_exception());
            }
          }
        });
      }
      for (auto& t : threads) t.join();
      if (others > 0) throw std::runtime_error(std::string(form.name) + ": " + other);
      return deadlocks.load();
    };
    const auto empty_bases = [&] {
      auto conn = database->Acquire(shared::Context::Background());
      *conn << "DELETE FROM subscription_usage_bases";
    };

    for (const auto& form : forms) {
      for (const bool earlier : {false, true}) {
        int total = 0;
        std::string each;
        if (earlier) {
          empty_bases();
          round(form);  // each subscription gets a base; not counted
        }
        for (int r = 0; r < rounds; ++r) {
          if (!earlier) empty_bases();
          const int n = round(form);
          total += n;
          each += (r > 0 ? " " : "") + std::to_string(n);
        }
        std::printf("%-18s %-22s deadlocks %3d of %4d  (per round of %d: %s)\n", form.name,
                    earlier ? "with an earlier base" : "without a base", total, rounds * parties, parties,
                    each.c_str());
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
