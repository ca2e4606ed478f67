/*
 * Stores the protocol configurations of nodes, one template serving six tables. Each Kind struct
 * supplies the model, the columns, the word for messages and the two mappings; the helpers in the
 * unnamed namespace hold the SQL, and the repository methods add sessions and logging around them.
 * A write goes from value through the mapper to a row, a read goes the opposite way. The plain and
 * the InTx methods share the same helpers, so a change to Insert, Rewrite or SoftDelete affects
 * both paths.
 */
#include "internal/infrastructure/repository/node_config_repositories.hpp"

#include <soci/soci.h>

#include <chrono>
#include <string>

#include "internal/infrastructure/persistence/models/node_config_models.hpp"
#include "internal/infrastructure/persistence/models/node_model.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/db/rows.hpp"
#include "internal/shared/db/store_call.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::repository {

namespace db = ::tavok::shared::db;
namespace errors = ::tavok::shared::errors;
namespace mappers = persistence::mappers;
namespace models = persistence::models;

// A Kind is used through its static members only, so no object of it is made here. This one
// differs from the other five in its value: a pair of encryption and plugin that is passed on as
// two arguments, not one optional configuration.
struct ShadowsocksKind {
  using Model = models::ShadowsocksConfigModel;
  static constexpr const char* kWord = "shadowsocks";
  static const db::Columns<Model>& Columns() { return models::ShadowsocksConfigColumns(); }
  static std::optional<Model> ToModel(std::uint64_t node_id, const mappers::ShadowsocksConfigData& value) {
    return mappers::ShadowsocksConfigMapperImpl().ToModel(node_id, value.Encryption, value.Plugin);
  }
  static std::optional<mappers::ShadowsocksConfigData> ToResult(const Model& row) {
    return mappers::ShadowsocksConfigMapperImpl().ToValueObjects(row);
  }
};

struct TrojanKind {
  using Model = models::TrojanConfigModel;
  static constexpr const char* kWord = "trojan";
  static const db::Columns<Model>& Columns() { return models::TrojanConfigColumns(); }
  static std::optional<Model> ToModel(std::uint64_t node_id, const std::optional<nvo::TrojanConfig>& value) {
    return mappers::TrojanConfigMapperImpl().ToModel(node_id, value);
  }
  static std::optional<nvo::TrojanConfig> ToResult(const Model& row) {
    // The password argument is a shared constant, the same for every node, and not something read
    // from the row here.
    return mappers::TrojanConfigMapperImpl().ToValueObject(row, mappers::kPlaceholderPassword);
  }
};

struct VLESSKind {
  using Model = models::VLESSConfigModel;
  static constexpr const char* kWord = "VLESS";
  static const db::Columns<Model>& Columns() { return models::VLESSConfigColumns(); }
  static std::optional<Model> ToModel(std::uint64_t node_id, const std::optional<nvo::VLESSConfig>& value) {
    return mappers::VLESSConfigMapperImpl().ToModel(node_id, value);
  }
  static std::optional<nvo::VLESSConfig> ToResult(const Model& row) {
    return mappers::VLESSConfigMapperImpl().ToValueObject(row);
  }
};

struct VMessKind {
  using Model = models::VMessConfigModel;
  static constexpr const char* kWord = "vmess";
  static const db::Columns<Model>& Columns() { return models::VMessConfigColumns(); }
  static std::optional<Model> ToModel(std::uint64_t node_id, const std::optional<nvo::VMessConfig>& value) {
    return mappers::VMessConfigMapperImpl().ToModel(node_id, value);
  }
  static std::optional<nvo::VMessConfig> ToResult(const Model& row) {
    return mappers::VMessConfigMapperImpl().ToValueObject(row);
  }
};

struct Hysteria2Kind {
  using Model = models::Hysteria2ConfigModel;
  static constexpr const char* kWord = "hysteria2";
  static const db::Columns<Model>& Columns() { return models::Hysteria2ConfigColumns(); }
  static std::optional<Model> ToModel(std::uint64_t node_id, const std::optional<nvo::Hysteria2Config>& value) {
    return mappers::Hysteria2ConfigMapperImpl().ToModel(node_id, value);
  }
  static std::optional<nvo::Hysteria2Config> ToResult(const Model& row) {
    return mappers::Hysteria2ConfigMapperImpl().ToValueObject(row, mappers::kPlaceholderPassword);
  }
};

struct TUICKind {
  using Model = models::TUICConfigModel;
  static constexpr const char* kWord = "TUIC";
  static const db::Columns<Model>& Columns() { return models::TUICConfigColumns(); }
  static std::optional<Model> ToModel(std::uint64_t node_id, const std::optional<nvo::TUICConfig>& value) {
    return mappers::TUICConfigMapperImpl().ToModel(node_id, value);
  }
  static std::optional<nvo::TUICConfig> ToResult(const Model& row) {
    return mappers::TUICConfigMapperImpl().ToValueObject(row, "", "");
  }
};

namespace {

// Lets the shared templates ask whether there is something to write without knowing the kind. The
// overload below answers for Shadowsocks.
template <typename Value>
bool Present(const std::optional<Value>& value) {
  return value.has_value();
}
// The pair has no absent state, so for Shadowsocks an update never turns into a delete and a
// create is never skipped.
bool Present(const mappers::ShadowsocksConfigData&) { return true; }

using persistence::models::ToStoredNodeTime;

// Msg<TUICKind>("failed to create ") gives "failed to create TUIC config"; the spaces around the
// word belong to the arguments.
template <typename Kind>
std::string Msg(const char* before, const char* after = " config") {
  return std::string(before) + Kind::kWord + after;
}

// The value must have passed Present, because the mapped row is dereferenced at once. Insert tests
// this itself; for Rewrite, Update and UpdateInTx do so beforehand.
template <typename Kind>
typename Kind::Model MapForWrite(std::uint64_t node_id, const typename ProtocolConfigRepository<Kind>::Value& value) {
  return errors::WrapErrors(Msg<Kind>("failed to map ", " config to model"),
                            [&] { return *Kind::ToModel(node_id, value); });
}

// Gives at most one row, the one with the lowest id, and an empty vector when the node has no live
// row. It adds no message of its own; its callers run it inside a call that names the operation.
template <typename Kind>
std::vector<typename Kind::Model> LiveRows(soci::session& session, std::uint64_t node_id) {
  const unsigned long long id = node_id;
  return db::SelectRows(session, Kind::Columns(),
                        Kind::Columns().Select(db::NotDeleted("node_id = :node_id")) + " ORDER BY id LIMIT 1",
                        soci::use(id, "node_id"));
}

// Inserts the row, or revives the node's soft-deleted one (the unique index
// on node_id covers soft-deleted rows too). Returns the row's id; nothing
// when there is nothing to write.
template <typename Kind>
std::optional<std::uint64_t> Insert(soci::session& session, std::uint64_t node_id,
                                    const typename ProtocolConfigRepository<Kind>::Value& value) {
  if (!Present(value)) return std::nullopt;
  typename Kind::Model row = MapForWrite<Kind>(node_id, value);
  row.BeforeCreate();
  // Set after BeforeCreate, so that these times hold whatever the hook has put into the row. Both
  // fields get the same instant.
  row.CreatedAt = row.UpdatedAt = ToStoredNodeTime(shared::biztime::NowUTC());
  return db::Execute(Msg<Kind>("failed to create "), [&]() -> std::optional<std::uint64_t> {
    const unsigned long long id = node_id;
    const std::string created_at = db::ToDBTime(row.CreatedAt);
    // Reviving comes before the rewrite because the UpdateRows below matches live rows only and
    // would miss a row still marked as deleted. The affected count also decides the path: above 0
    // the old row is reused, otherwise a new one is inserted.
    const long long revived = db::Exec(session,
                                       "UPDATE " + Kind::Columns().Table() +
                                           " SET deleted_at = NULL, created_at = :created_at"
                                           " WHERE node_id = :node_id AND deleted_at IS NOT NULL",
                                       soci::use(created_at, "created_at"), soci::use(id, "node_id"));
    if (revived > 0) {
      db::UpdateRows(session, Kind::Columns(), row, db::NotDeleted("node_id = :node_id"), soci::use(id, "node_id"));
      // An UPDATE yields no new insert id, so the revived row's id is read back; 0 stands for a
      // row that was not found again.
      const auto rows = LiveRows<Kind>(session, node_id);
      return rows.empty() ? 0 : rows.front().ID;
    }
    // Reached when no soft-deleted row was there to revive. A node that still has a live row runs
    // into the unique index here, so this path does not overwrite a configuration. LastInsertId
    // must follow on the same session, before any other insert.
    db::InsertRow(session, Kind::Columns(), row);
    return db::LastInsertId(session);
  });
}

// Soft-deletes the node's live rows; returns how many.
template <typename Kind>
long long SoftDelete(soci::session& session, std::uint64_t node_id) {
  // The test on deleted_at keeps the time of the first deletion: a second call matches nothing and
  // returns 0.
  const unsigned long long id = node_id;
  const std::string now = db::ToDBTime(ToStoredNodeTime(shared::biztime::NowUTC()));
  return db::Exec(
      session,
      "UPDATE " + Kind::Columns().Table() + " SET deleted_at = :now WHERE node_id = :node_id AND deleted_at IS NULL",
      soci::use(now, "now"), soci::use(id, "node_id"));
}

// Rewrites the live row in place, or creates one.
template <typename Kind>
void Rewrite(soci::session& session, std::uint64_t node_id,
             const typename ProtocolConfigRepository<Kind>::Value& value) {
  // Empty also covers a node whose only row is soft-deleted; Insert then revives that row.
  const std::vector<typename Kind::Model> existing =
      db::SelectRows(Msg<Kind>("failed to check existing "), [&] { return LiveRows<Kind>(session, node_id); });
  if (existing.empty()) {
    Insert<Kind>(session, node_id, value);
    return;
  }
  typename Kind::Model row = MapForWrite<Kind>(node_id, value);
  // The new row is mapped from the value alone, so the id and creation time of the stored one are
  // carried over before the write.
  row.ID = existing.front().ID;
  row.CreatedAt = existing.front().CreatedAt;
  row.UpdatedAt = ToStoredNodeTime(shared::biztime::NowUTC());
  const unsigned long long id = row.ID;
  // Addressed by the id just read on this session, not by node id.
  db::Execute(Msg<Kind>("failed to update "),
              [&] { return db::UpdateRows(session, Kind::Columns(), row, "id = :id", soci::use(id, "id")); });
}

}  // namespace

template <typename Kind>
ProtocolConfigRepository<Kind>::ProtocolConfigRepository(std::shared_ptr<db::Database> db,
                                                         shared::logger::LoggerPtr log)
    : db_(std::move(db)), log_(shared::logger::Required(std::move(log), "ProtocolConfigRepository")) {}

template <typename Kind>
void ProtocolConfigRepository<Kind>::Create(const shared::Context& ctx, std::uint64_t node_id, const Value& value) {
  // An absent value ends the call without a session or a log line. Unlike Update, it leaves an
  // existing row alone.
  if (!Present(value)) return;
  const std::optional<std::uint64_t> id = errors::Observed(
      [&] {
        // The connection lives only inside the lambda, so it is let go before the success line is
        // logged.
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        return Insert<Kind>(*conn, node_id, value);
      },
      shared::logger::OnFailure(log_, Msg<Kind>("failed to create "), "node_id", node_id));
  log_->Info(Msg<Kind>("", " config created"), "node_id", node_id, "id", id.value_or(0));
}

template <typename Kind>
std::optional<typename ProtocolConfigRepository<Kind>::Result> ProtocolConfigRepository<Kind>::GetByNodeID(
    const shared::Context& ctx, std::uint64_t node_id) {
  const std::vector<typename Kind::Model> rows = db::SelectRows(
      Msg<Kind>("failed to get "),
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        return LiveRows<Kind>(*conn, node_id);
      },
      shared::logger::OnFailure(log_, Msg<Kind>("failed to get "), "node_id", node_id));
  if (rows.empty()) return std::nullopt;
  // Runs outside the logged part: if the mapper throws, the exception goes to the caller without a
  // log line from here. GetByNodeIDs instead logs such a row and goes on.
  return Kind::ToResult(rows.front());
}

template <typename Kind>
std::map<std::uint64_t, typename ProtocolConfigRepository<Kind>::Result> ProtocolConfigRepository<Kind>::GetByNodeIDs(
    const shared::Context& ctx, const std::vector<std::uint64_t>& node_ids) {
  std::map<std::uint64_t, Result> out;
  // An empty list would produce "IN ()", which is not valid SQL.
  if (node_ids.empty()) return out;
  // The same ids serve the query and, on failure, the log entry.
  const std::vector<unsigned long long> keys(node_ids.begin(), node_ids.end());
  const std::vector<typename Kind::Model> rows = db::SelectRows(
      Msg<Kind>("failed to get ", " configs"),
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        // IdList writes numbers only.
        return db::SelectRows(*conn, Kind::Columns(),
                              Kind::Columns().Select(db::NotDeleted("node_id IN (" + db::IdList(keys) + ")")));
      },
      [&](const std::exception_ptr& failure) {
        log_->Error(Msg<Kind>("failed to get ", " configs by node IDs"), "node_ids",
                    shared::logger::RawJSON{"[" + db::IdList(keys) + "]"}, "error", failure);
      });
  for (const auto& row : rows) {
    // A row that does not map leaves its node without a configuration.
    if (auto failure = errors::Capture([&] {
          // Each row is captured separately, so one bad row does not cost the others their result.
          // A mapper that returns nothing leaves the node out without a warning. A node missing
          // from the map therefore has no live row or one that gave no configuration.
          if (auto result = Kind::ToResult(row)) out.insert_or_assign(row.NodeID, std::move(*result));
        })) {
      log_->Warn(Msg<Kind>("failed to map "), "node_id", row.NodeID, "error", failure);
    }
  }
  return out;
}

template <typename Kind>
void ProtocolConfigRepository<Kind>::Update(const shared::Context& ctx, std::uint64_t node_id, const Value& value) {
  // DeleteByNodeID opens its own session and writes its own log lines, so the return also keeps
  // "config updated" from being logged for a removal.
  if (!Present(value)) {
    DeleteByNodeID(ctx, node_id);
    return;
  }
  errors::Observed(
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        Rewrite<Kind>(*conn, node_id, value);
      },
      shared::logger::OnFailure(log_, Msg<Kind>("failed to update "), "node_id", node_id));
  log_->Info(Msg<Kind>("", " config updated"), "node_id", node_id);
}

template <typename Kind>
void ProtocolConfigRepository<Kind>::DeleteByNodeID(const shared::Context& ctx, std::uint64_t node_id) {
  const long long removed = db::Execute(
      Msg<Kind>("failed to delete "),
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        return SoftDelete<Kind>(*conn, node_id);
      },
      shared::logger::OnFailure(log_, Msg<Kind>("failed to delete "), "node_id", node_id));
  // Deleting where no live row exists is not an error; it just passes without a log line.
  if (removed > 0) log_->Info(Msg<Kind>("", " config deleted"), "node_id", node_id);
}

// The id from Insert is dropped, and an absent value writes nothing.
template <typename Kind>
void ProtocolConfigRepository<Kind>::CreateInTx(const db::Conn& tx, std::uint64_t node_id, const Value& value) {
  Insert<Kind>(*tx, node_id, value);
}

template <typename Kind>
void ProtocolConfigRepository<Kind>::UpdateInTx(const db::Conn& tx, std::uint64_t node_id, const Value& value) {
  // Same choice as in Update, but through DeleteInTx, so that the removal stays on the caller's
  // session and is undone with its transaction.
  if (!Present(value)) {
    DeleteInTx(tx, node_id);
    return;
  }
  Rewrite<Kind>(*tx, node_id, value);
}

// The count is dropped, so the caller cannot tell a removal from a node that had no live row.
template <typename Kind>
void ProtocolConfigRepository<Kind>::DeleteInTx(const db::Conn& tx, std::uint64_t node_id) {
  SoftDelete<Kind>(*tx, node_id);
}

// The Kind structs and member definitions are visible in this .cpp only, so other code links
// against these instantiations. A further protocol needs a line here, a Kind struct, its traits
// and alias in the header, and a factory.
template class ProtocolConfigRepository<ShadowsocksKind>;
template class ProtocolConfigRepository<TrojanKind>;
template class ProtocolConfigRepository<VLESSKind>;
template class ProtocolConfigRepository<VMessKind>;
template class ProtocolConfigRepository<Hysteria2Kind>;
template class ProtocolConfigRepository<TUICKind>;

// The argument is pasted into the names: VLESS defines NewVLESSConfigRepository, which returns a
// shared VLESSConfigRepository. It must therefore match the spelling of the alias and the
// declaration in the header.
#define TAVOK_CONFIG_REPOSITORY_FACTORY(Name)                                                           \
  std::shared_ptr<Name##ConfigRepository> New##Name##ConfigRepository(std::shared_ptr<db::Database> db, \
                                                                      shared::logger::LoggerPtr log) {  \
    return std::make_shared<Name##ConfigRepository>(std::move(db), std::move(log));                     \
  }
TAVOK_CONFIG_REPOSITORY_FACTORY(Shadowsocks)
TAVOK_CONFIG_REPOSITORY_FACTORY(Trojan)
TAVOK_CONFIG_REPOSITORY_FACTORY(VLESS)
TAVOK_CONFIG_REPOSITORY_FACTORY(VMess)
TAVOK_CONFIG_REPOSITORY_FACTORY(Hysteria2)
TAVOK_CONFIG_REPOSITORY_FACTORY(TUIC)
#undef TAVOK_CONFIG_REPOSITORY_FACTORY

}  // namespace tavok::infrastructure::repository
