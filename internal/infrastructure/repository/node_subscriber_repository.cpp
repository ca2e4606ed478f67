/*
 * Answers two questions from the tables: which subscriptions a node has to serve, and which
 * internal ids belong to given public ids. The first goes through three reads, each feeding the
 * next: the node's group ids, the plans of those groups, then the subscriptions of those plans. An
 * empty result at either of the first two steps ends the chain with an empty list. Each public
 * method takes one session and uses it for all its statements.
 */
#include "internal/infrastructure/repository/node_subscriber_repository.hpp"

#include <soci/soci.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/infrastructure/repository/subscription_repository.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/db/statement.hpp"
#include "internal/shared/db/store_call.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::repository {

namespace {

using application::node::NodeSubscriber;
namespace db = shared::db;

// "1,2,3" for an IN list; the ids are numbers this code formats itself.
std::string IDList(const std::vector<unsigned long long>& ids) {
  // Ids 4 and 9 give "4,9". An empty list gives an empty text, and "IN ()" is not valid SQL, so
  // the callers return before they get here with no ids.
  std::string out;
  for (unsigned long long id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

std::vector<unsigned long long> GroupIDs(soci::session& session, std::uint64_t node_id) {
  std::string text;
  // A node in no group may hold NULL here. SOCI throws when it fetches a NULL without an
  // indicator, so this one is needed to read it as "no groups".
  soci::indicator ind = soci::i_null;
  const bool found = db::SelectRows("failed to query node", [&] {
    const unsigned long long key = node_id;
    soci::statement st =
        (session.prepare << "SELECT group_ids FROM nodes WHERE id = :id", soci::into(text, ind), soci::use(key, "id"));
    // execute() without an argument fetches nothing; the row arrives with fetch(), whose result
    // tells a missing node from a found one.
    st.execute();
    return st.fetch();
  });
  std::vector<unsigned long long> ids;
  if (!found || ind != soci::i_ok || text.empty()) return ids;
  try {
    const auto parsed = nlohmann::json::parse(text);
    // The column can also hold the JSON text null, which counts as no groups just like an SQL
    // NULL. A text such as [3,8] gives the ids 3 and 8, while an element that is not a number
    // makes get throw into the handler below.
    if (parsed.is_null()) return ids;
    for (const auto& v : parsed) ids.push_back(v.get<unsigned long long>());
  } catch (...) {
    shared::errors::Wrap("failed to parse group_ids");
  }
  return ids;
}

}  // namespace

NodeSubscriberRepository::NodeSubscriberRepository(std::shared_ptr<db::Database> database,
                                                   shared::logger::LoggerPtr log)
    : db_(std::move(database)), log_(std::move(log)) {}

std::vector<NodeSubscriber> NodeSubscriberRepository::GetActiveSubscriptionsByNodeID(const shared::Context& ctx,
                                                                                     std::uint64_t node_id) {
  db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
  const std::vector<unsigned long long> groups = GroupIDs(*conn, node_id);
  if (groups.empty()) return {};

  // DISTINCT matters when groups share a plan: groups 3 and 8 both on plan 5 yield a single 5 for
  // the next IN list.
  const auto plans = db::SelectRows("failed to query resource groups", [&] {
    std::vector<unsigned long long> found;
    unsigned long long plan = 0;
    soci::statement st = (conn->prepare << "SELECT DISTINCT plan_id FROM resource_groups WHERE status = 'active' "
                                           "AND id IN (" +
                                               IDList(groups) + ")",
                          soci::into(plan));
    st.execute();
    while (st.fetch()) found.push_back(plan);
    return found;
  });
  if (plans.empty()) return {};

  return db::SelectRows("failed to query subscriptions", [&] {
    std::vector<NodeSubscriber> out;
    unsigned long long id = 0, user_id = 0;
    std::string sid, uuid, status, end_date, start_date;
    // The time is taken once and bound as :now, the placeholder UsableNowCondition() brings into
    // the statement, so all rows are judged against the same moment.
    const std::string now = db::NowDBTime();
    soci::statement st =
        (conn->prepare << "SELECT id, sid, uuid, user_id, status, end_date, start_date FROM subscriptions "
                          "WHERE deleted_at IS NULL AND " +
                              UsableNowCondition() + " AND plan_id IN (" + IDList(plans) +
                              ") ORDER BY created_at DESC, id DESC",
         soci::into(id), soci::into(sid), soci::into(uuid), soci::into(user_id), soci::into(status),
         soci::into(end_date), soci::into(start_date), soci::use(now, "now"));
    st.execute();
    // Every fetch overwrites the same bound variables, so each row has to be copied into the
    // result before the next fetch.
    while (st.fetch()) {
      out.push_back(
          NodeSubscriber{id, sid, uuid, user_id, status, db::FromDBTime(end_date), db::FromDBTime(start_date)});
    }
    return out;
  });
}

std::map<std::string, std::uint64_t> NodeSubscriberRepository::GetIDsBySIDs(const shared::Context& ctx,
                                                                            const std::vector<std::string>& sids) {
  std::map<std::string, std::uint64_t> out;
  if (sids.empty()) return out;
  db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
  // Runs one SELECT per public id on the shared session. Ids already resolved are skipped: with
  // "a", "a", "b" the second "a" costs no query. An id without a live row never enters the map, so
  // callers have to check for its absence.
  for (const auto& sid : sids) {
    if (out.count(sid) > 0) continue;
    db::SelectRows("failed to resolve subscription IDs", [&] {
      unsigned long long id = 0;
      soci::statement st = (conn->prepare << "SELECT id FROM subscriptions WHERE sid = :sid AND deleted_at IS NULL",
                            soci::into(id), soci::use(sid, "sid"));
      st.execute();
      if (st.fetch()) out[sid] = id;
      return 0;
    });
  }
  return out;
}

}  // namespace tavok::infrastructure::repository
