/*
 * Reads a single subscription for the subscriber sync, either plainly or with a row lock. Both
 * public methods lead to Read, whose lock flag decides two things together: the FOR UPDATE clause
 * and which session the statement runs on. A caller that wants to act on a row without others
 * changing it meanwhile opens a transaction first, calls LockByID with that transaction's context
 * and does its work before the commit.
 */
#include "internal/infrastructure/repository/node_sync_repository.hpp"

#include <soci/soci.h>

#include <stdexcept>
#include <string>

#include "internal/shared/db/statement.hpp"
#include "internal/shared/db/store_call.hpp"
#include "internal/shared/db/transaction.hpp"

namespace tavok::infrastructure::repository {

namespace db = shared::db;
using application::nodesync::SyncSubscription;

std::optional<SyncSubscription> NodeSyncRepository::GetByID(const shared::Context& ctx, std::uint64_t id) {
  return Read(ctx, id, false);
}

std::optional<SyncSubscription> NodeSyncRepository::LockByID(const shared::Context& tx, std::uint64_t id) {
  // Outside a transaction the lock would end with the statement.
  if (!db::InTransaction(tx)) throw std::logic_error("NodeSyncRepository::LockByID outside a transaction");
  return Read(tx, id, true);
}

std::optional<SyncSubscription> NodeSyncRepository::Read(const shared::Context& ctx, std::uint64_t id, bool lock) {
  return db::SelectRows("failed to query subscription", [&]() -> std::optional<SyncSubscription> {
    // The lock belongs to the transaction that takes it, so a locking read has to join the
    // caller's session. On a session of its own, it would not protect the caller's later
    // statements.
    db::Conn conn = db::SessionFor(ctx, db_, lock ? db::Tx::Join : db::Tx::Own);
    const unsigned long long key = id;
    unsigned long long sub_id = 0, user_id = 0, plan_id = 0;
    int deleted = 0;
    std::string sid, uuid, status, end_date, start_date;
    // There is no filter on deleted_at: a deleted row is returned with its flag set, so the caller
    // can tell "deleted" from "never existed", which is the empty optional.
    soci::statement st =
        (conn->prepare << std::string("SELECT id, sid, uuid, user_id, plan_id, status, end_date, start_date, "
                                      "deleted_at IS NOT NULL FROM subscriptions WHERE id = :id") +
                              (lock ? " FOR UPDATE" : ""),
         soci::into(sub_id), soci::into(sid), soci::into(uuid), soci::into(user_id), soci::into(plan_id),
         soci::into(status), soci::into(end_date), soci::into(start_date), soci::into(deleted), soci::use(key, "id"));
    st.execute();
    if (!st.fetch()) return std::nullopt;
    return SyncSubscription{
        sub_id,      sid, uuid, user_id, plan_id, status, db::FromDBTime(end_date), db::FromDBTime(start_date),
        deleted != 0};
  });
}

}  // namespace tavok::infrastructure::repository
