#include "internal/infrastructure/repository/subscription_repository.hpp"

#include <soci/soci.h>

#include <utility>

#include "internal/shared/db/database.hpp"
#include "internal/shared/db/statement.hpp"
#include "internal/shared/db/transaction.hpp"

namespace tavok::infrastructure::repository {

namespace {
namespace db = shared::db;
}  // namespace

SubscriptionRepositoryImpl::SubscriptionRepositoryImpl(std::shared_ptr<db::Database> database,
                                                       shared::logger::LoggerPtr log)
    : db_(std::move(database)), log_(log ? std::move(log) : shared::logger::NewLogger()) {}

std::int64_t SubscriptionRepositoryImpl::CountByPlanID(const shared::Context& ctx, std::uint64_t plan_id) {
  const unsigned long long key = plan_id;
  long long count = 0;
  try {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Join);
    *conn << "SELECT COUNT(*) FROM subscriptions WHERE " + db::NotDeleted("plan_id = :plan_id"),
        soci::use(key, "plan_id"), soci::into(count);
  } catch (...) {
    log_->Error("failed to count subscriptions by plan ID", "plan_id", plan_id, "error", std::current_exception());
    db::Wrap("failed to count subscriptions");
  }
  return count;
}

}  // namespace tavok::infrastructure::repository
