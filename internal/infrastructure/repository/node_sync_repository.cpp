#include "internal/infrastructure/repository/node_sync_repository.hpp"

#include <soci/soci.h>

#include <string>

#include "internal/shared/db/db_error.hpp"
#include "internal/shared/db/statement.hpp"
#include "internal/shared/db/transaction.hpp"

namespace tavok::infrastructure::repository {

namespace db = shared::db;
using application::nodesync::SyncSubscription;

std::optional<SyncSubscription> NodeSyncRepository::GetByID(const shared::Context& ctx, std::uint64_t id) {
  db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
  try {
    const unsigned long long key = id;
    unsigned long long sub_id = 0, user_id = 0, plan_id = 0;
    std::string sid, uuid, status, end_date, start_date;
    soci::statement st =
        (conn->prepare << "SELECT id, sid, uuid, user_id, plan_id, status, end_date, start_date "
                          "FROM subscriptions WHERE id = :id AND deleted_at IS NULL",
         soci::into(sub_id), soci::into(sid), soci::into(uuid), soci::into(user_id), soci::into(plan_id),
         soci::into(status), soci::into(end_date), soci::into(start_date), soci::use(key, "id"));
    st.execute();
    if (!st.fetch()) return std::nullopt;
    return SyncSubscription{
        sub_id, sid, uuid, user_id, plan_id, status, db::FromDBTime(end_date), db::FromDBTime(start_date)};
  } catch (...) {
    db::Wrap("failed to query subscription");
  }
}

}  // namespace tavok::infrastructure::repository
