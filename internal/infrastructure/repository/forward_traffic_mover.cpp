/*
 * Adds the traffic of a forward rule that is not yet counted to the rule's row, given the running
 * totals of one generation. It reads the row under a lock, picks the base the totals are compared
 * with, and writes counters and new base in one UPDATE. The returned move tells the caller how
 * much was added and whether a live rule was found.
 */
#include "internal/infrastructure/repository/forward_traffic_mover.hpp"

#include <soci/soci.h>

#include <algorithm>
#include <utility>

#include "internal/shared/db/params.hpp"
#include "internal/shared/db/statement.hpp"
#include "internal/shared/db/store_call.hpp"
#include "internal/shared/db/transaction.hpp"

namespace tavok::infrastructure::repository {

namespace db = shared::db;

ForwardTrafficMoverImpl::ForwardTrafficMoverImpl(std::shared_ptr<db::Database> db, shared::logger::LoggerPtr logger)
    : db_(std::move(db)), log_(std::move(logger)) {}

application::forward::TrafficMove ForwardTrafficMoverImpl::MoveStagedTraffic(
    const shared::Context& ctx, std::uint64_t rule_id, const std::string& generation, std::int64_t upload,
    std::int64_t download, std::int64_t last_upload, std::int64_t last_download) {
  application::forward::TrafficMove move;
  // The flush that asked logs a failure, with the rule.
  db::Execute("failed to update traffic", [&] {
    db::TransactionManager(db_).RunInTransaction(ctx, [&](const shared::Context& tx) {
      const db::Conn conn = db::SessionFor(tx, db_, db::Tx::Join);
      std::string gen;
      long long moved_up = 0;
      long long moved_down = 0;
      const unsigned long long id = rule_id;
      soci::session& s = *conn;
      // FOR UPDATE holds the row until the transaction ends. Without it two moves of one rule
      // could read the same base and both add the same bytes.
      s << "SELECT traffic_generation, traffic_moved_upload, traffic_moved_download FROM forward_rules "
           "WHERE id = :id AND deleted_at IS NULL FOR UPDATE",
          soci::into(gen), soci::into(moved_up), soci::into(moved_down), soci::use(id, "id");
      if (!s.got_data()) return;
      move.Found = true;
      // The row's record is the authority for its own generation: it is
      // written with the counters, so it is never behind what was added.
      const bool same = !generation.empty() && gen == generation;
      // With upload 500 and 300 already moved under this generation, 200 is added; a repeat then
      // finds 500 moved and adds 0. For another or an empty generation the caller's last values
      // are the base.
      const std::int64_t base_up = same ? moved_up : last_upload;
      const std::int64_t base_down = same ? moved_down : last_download;
      // A total below its base adds 0 and never lowers the counters.
      move.Upload = std::max<std::int64_t>(upload - base_up, 0);
      move.Download = std::max<std::int64_t>(download - base_down, 0);
      // A generation that differs from the row's is written even when both differences are 0, so
      // that later calls with it can start from the row's values.
      if (move.Upload == 0 && move.Download == 0 && same) return;
      db::Params params{{"du", static_cast<long long>(move.Upload)},
                        {"dd", static_cast<long long>(move.Download)},
                        {"gen", generation},
                        {"up", static_cast<long long>(upload)},
                        {"down", static_cast<long long>(download)},
                        {"id", id}};
      std::string touch;
      // :now is bound only together with the text that names it, and updated_at stays as it was
      // when no bytes were added.
      if (move.Upload > 0 || move.Download > 0) {
        touch = ", updated_at = :now";
        params.push_back({"now", db::NowDBTime()});
      }
      db::ExecParams(
          s,
          "UPDATE forward_rules SET upload_bytes = upload_bytes + :du, download_bytes = download_bytes + :dd, "
          "traffic_generation = :gen, traffic_moved_upload = :up, traffic_moved_download = :down" +
              touch + " WHERE id = :id",
          params);
    });
  });
  return move;
}

}  // namespace tavok::infrastructure::repository
