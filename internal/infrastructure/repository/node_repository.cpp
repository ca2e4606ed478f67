/*
 * Stores nodes in a SQL table through SOCI, together with the one protocol configuration each node
 * is built with, which lives in a separate store per protocol. Create, Update and Delete write the
 * node row and its configuration in one transaction and announce the change after that transaction
 * has ended without an error. Reads fetch rows as NodeModel, add the configuration and let the
 * mapper build the entity: a single read asks the configuration store directly, while reads of
 * several nodes go through a shared memo keyed by node id and row version. Smaller writes, such as
 * last seen, public address and traffic, are single UPDATE statements that bypass the entity.
 * Conditions are assembled as text with named placeholders, and the values travel beside them in
 * Binds.
 */
#include "internal/infrastructure/repository/node_repository.hpp"

#include <soci/soci.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/invalidation/invalidation.hpp"
#include "internal/infrastructure/persistence/mappers/node_mapper.hpp"
#include "internal/infrastructure/persistence/models/node_model.hpp"
#include "internal/infrastructure/repository/change_announcer.hpp"
#include "internal/infrastructure/repository/node_config_repositories.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/db/rows.hpp"
#include "internal/shared/db/store_call.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"

namespace tavok::infrastructure::repository {

namespace {

namespace db = ::tavok::shared::db;
namespace errors = ::tavok::shared::errors;
namespace dn = ::tavok::domain::node;
using persistence::mappers::NodeMapperImpl;
using persistence::mappers::NodeProtocolConfigMaps;
using persistence::mappers::NodeProtocolConfigs;
using persistence::models::NodeModel;
using shared::Context;

using persistence::models::NodeColumns;

using persistence::models::ToStoredNodeTime;

// Minimum age of a stored last_seen_at before UpdateLastSeenAt writes the row again, which limits
// a node that reports often to about one write per two minutes.
constexpr auto kLastSeenWriteInterval = std::chrono::seconds(120);

// Named values for a statement whose conditions are put together at run
// time. Values reach SQL only as bound parameters.
class Binds {
 public:
  // Names are given without the colon that the SQL text puts before them. A name is added once but
  // may stand several times in the statement, as :now does in UpdateLastSeenAt and as the whole
  // condition does in ListWhere.
  void Text(std::string name, std::string value) { texts_.emplace_back(std::move(name), std::move(value)); }
  void Id(std::string name, std::uint64_t value) { ids_.emplace_back(std::move(name), value); }
  void Int(std::string name, long long value) { ints_.emplace_back(std::move(name), value); }

  // soci::use keeps a reference to the value and not a copy, so this object has to outlive the
  // execution of the statement. The three lists exist because each use element needs a concrete
  // C++ type. Applying the same values to a second statement is fine: ListWhere does so when it
  // has to count separately.
  void Apply(soci::statement& st) {
    for (auto& [name, value] : texts_) st.exchange(soci::use(value, name));
    for (auto& [name, value] : ids_) st.exchange(soci::use(value, name));
    for (auto& [name, value] : ints_) st.exchange(soci::use(value, name));
  }

  // ":<prefix>0, :<prefix>1, ..." bound to the texts.
  std::string TextList(const std::string& prefix, const std::vector<std::string>& values) {
    // With prefix "sid" and two values the result is ":sid0, :sid1" and the values are stored
    // under sid0 and sid1. No values give an empty text, and "IN ()" is not valid SQL, so the
    // callers return before coming here with an empty list. The prefix must not produce a name
    // that the statement already uses.
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::string name = prefix + std::to_string(i);
      if (!out.empty()) out += ", ";
      out += ":" + name;
      Text(name, values[i]);
    }
    return out;
  }

 private:
  // Apply binds references into these: nothing is added after it.
  std::vector<std::pair<std::string, std::string>> texts_;
  // Ids arrive as std::uint64_t and are held as unsigned long long, the type this code also uses
  // for the ids it binds directly.
  std::vector<std::pair<std::string, unsigned long long>> ids_;
  std::vector<std::pair<std::string, long long>> ints_;
};

// `expected` rows are made room for at once: a page of wide rows grown by
// doubling left a stretch of freed memory at the top of the heap that was
// handed back to the system and faulted in again on every page. With
// `total`, the statement has one more column after the node's (the page's
// total) and *total is its value, left empty when there are no rows.
std::vector<NodeModel> SelectNodes(soci::session& session, const std::string& sql, Binds& binds,
                                   std::size_t expected = 0, std::optional<long long>* total = nullptr) {
  // The reader registers one output per node column, in the order of NodeColumns. SOCI matches
  // outputs to selected columns by position, so the SQL must list the node columns in that same
  // order, and the output for the total has to be registered after them.
  db::RowReader<NodeModel> row(NodeColumns());
  soci::statement st(session);
  row.Into(st);
  // As text, like the node's own numbers: the driver's number reading builds
  // a stream per row.
  std::string total_text;
  soci::indicator total_ind = soci::i_ok;
  if (total != nullptr) st.exchange(soci::into(total_text, total_ind));
  binds.Apply(st);
  st.alloc();
  st.prepare(sql);
  st.define_and_bind();
  // Without an argument execute() runs the query but fetches nothing, so the first fetch() of the
  // loop delivers the first row. With execute(true) the first row would already be consumed and
  // missing from the result.
  st.execute();
  std::vector<NodeModel> out;
  out.reserve(expected);
  while (st.fetch()) {
    out.push_back(row.Record());
    // The total is the same on each row of the page, so it is parsed from the first row and the
    // rest skip the conversion. With no rows the loop body never runs and *total stays empty,
    // which is how ListWhere recognises an empty page.
    if (total != nullptr && !*total) *total = db::detail::ParseNumber<long long>(total_text);
  }
  return out;
}

// Takes the condition without the WHERE keyword; it must not be empty, which Joined sees to with
// "1 = 1". The binds have to hold a value for each placeholder in it.
long long Count(soci::session& session, const std::string& where, Binds& binds) {
  long long total = 0;
  soci::statement st(session);
  st.exchange(soci::into(total));
  binds.Apply(st);
  st.alloc();
  st.prepare("SELECT COUNT(*) FROM nodes WHERE " + where);
  st.define_and_bind();
  // execute(true) also fetches the first row into total. COUNT(*) without grouping returns one row
  // even when nothing matches, so total is then 0.
  st.execute(true);
  return total;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, and a plain char above 127 can
  // be negative, hence the step through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Builds what follows ORDER BY. The requested field is lowered before it is compared, so entries
// of the allow-list have to be in lower case to match: if the list holds "name", a request for
// "NAME" in descending order gives "name DESC". An empty or unlisted field gives the fallback as
// it stands, with its own directions, and the requested direction is then ignored.
std::string NodeOrderClause(const shared::query::BaseFilter& filter, const char* fallback) {
  const std::string field = Lower(filter.SortBy);
  const bool allowed = std::find_if(std::begin(allowedNodeOrderByFields), std::end(allowedNodeOrderByFields),
                                    [&](const char* f) { return field == f; }) != std::end(allowedNodeOrderByFields);
  if (field.empty() || !allowed) return fallback;
  // The column name comes from the allow-list, never from the request.
  return field + (filter.IsDescending() ? " DESC" : " ASC");
}

// Starts with a space because it is appended directly to the ORDER BY text. Both values are
// numbers turned into text here, so they need no placeholders.
std::string LimitOffsetClause(const shared::query::BaseFilter& filter) {
  return " LIMIT " + std::to_string(filter.Limit()) + " OFFSET " + std::to_string(filter.Offset());
}

// Two conditions "a = :a" and "b = :b" become "a = :a AND b = :b". The parts are not put in
// parentheses, so a condition that contains OR has to bring its own. No conditions give "1 = 1",
// which keeps "WHERE " followed by the result valid and matches each row.
std::string Joined(const std::vector<std::string>& conditions) {
  if (conditions.empty()) return "1 = 1";
  std::string out;
  for (const std::string& c : conditions) out += (out.empty() ? "" : " AND ") + c;
  return out;
}

// The unique keys of the nodes table whose duplicates have words of their
// own; a duplicate public id is "node already exists".
constexpr std::string_view kNameKey = "uk_nodes_name";
constexpr std::string_view kTokenKey = "idx_token_hash";

// Builds the error without throwing it, so that the error for each unique key can be handed to
// db::Duplicates before the statement runs.
std::exception_ptr Conflict(const char* message) { return std::make_exception_ptr(errors::NewConflictError(message)); }

// Runs a step over the configuration stores. Their failures mostly name
// the step already: those go on as they are, any other is wrapped with it.
template <typename Fn, typename Record = db::NoRecord>
void WrapOnce(const std::string& context, Fn&& fn, const Record& record = {}) {
  try {
    fn();
  } catch (...) {
    // The record callback gets the original exception, before any wrapping. The test looks for the
    // context followed by a colon: with the context "failed to update trojan config", a message
    // "failed to update trojan config: timeout" is rethrown unchanged, while a bare "timeout" goes
    // to Translate. Translate is given only the context, so it has to be called inside this
    // handler, where the exception is still the current one.
    const std::exception_ptr current = std::current_exception();
    record(current);
    if (errors::Message(current).starts_with(context + ":")) throw;
    db::Translate(context);
  }
}

// The ids a request named, as a record lists them: each cut as an echo (the
// log keeps the first few and a count).
std::vector<std::string> EchoedTexts(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const std::string& value : values) out.push_back(shared::utils::Echo(value));
  return out;
}

// The protocol configuration that node rows were read with, by node id
// and row version. A node's configuration changes only with its version:
// every change of it bumps the version, written in the transaction that
// writes the configuration rows. So rows read again at the version they
// had read no configuration row again (the lists read the same nodes page
// after page). Only the node's own protocol is kept, the one it is built
// with; an entry of another version is replaced when read.
class NodeConfigMemo {
 public:
  // Copies into `maps` what it keeps for the rows at their versions, and
  // returns the rows it keeps nothing for.
  std::vector<const NodeModel*> Take(const std::vector<NodeModel>& rows, NodeProtocolConfigMaps& maps) const {
    // The pointers lead into the caller's rows, so that vector must neither change nor go away
    // while the result is in use. Reading takes the shared lock, which lets several pages be
    // served at the same time.
    std::vector<const NodeModel*> missing;
    std::shared_lock lock(mu_);
    for (const NodeModel& row : rows) {
      const auto it = entries_.find(row.ID);
      // An entry of another version counts as missing. It is not erased here, since that would
      // need the exclusive lock; Keep overwrites it once the configuration has been read again.
      if (it == entries_.end() || it->second.version != row.Version) {
        missing.push_back(&row);
        continue;
      }
      CopyEntry(it->second.configs, maps, row.ID);
    }
    return missing;
  }

  // Keeps, for each row, what `maps` hold of it (nothing is kept too).
  void Keep(const std::vector<const NodeModel*>& rows, const NodeProtocolConfigMaps& maps) {
    std::unique_lock lock(mu_);
    // Limits the memory by dropping the whole content instead of tracking which entries are old.
    // With 1,048,570 entries and 10 new rows the sum is 1,048,580, above the limit of 1,048,576,
    // so the map is emptied and then holds just those 10. Rows that would merely replace an entry
    // count towards the sum too.
    if (entries_.size() + rows.size() > kMaxEntries) entries_.clear();
    for (const NodeModel* row : rows) {
      Entry e{row->Version, {}};
      // A row with no configuration in maps gets an entry with empty maps, and Take then treats it
      // as known. For that reason Keep may be called only after a complete read: a failed one
      // would be remembered as "has no configuration" until the row's version changes.
      CopyEntry(maps, e.configs, row->ID);
      entries_.insert_or_assign(row->ID, std::move(e));
    }
  }

  // Used by Delete, whose node has no later version that could replace the entry. An update does
  // not need it, because the changed version already makes the old entry useless.
  void Forget(std::uint64_t id) {
    std::unique_lock lock(mu_);
    entries_.erase(id);
  }

 private:
  // More nodes than any fleet here: past it the memory starts again.
  static constexpr std::size_t kMaxEntries = 1 << 20;

  // The version is that of the node row the configuration was read for, and Take compares it for
  // equality, not for order.
  struct Entry {
    std::int64_t version = 0;
    NodeProtocolConfigMaps configs;
  };

  // Copies the configuration of one node between two sets of maps and works in both directions:
  // out of an entry in Take, into one in Keep. An id absent from a source map leaves the target
  // map as it is. A new protocol needs a line here, otherwise its configurations are never
  // remembered and nodes served from the memo come back without them.
  static void CopyEntry(const NodeProtocolConfigMaps& from, NodeProtocolConfigMaps& to, std::uint64_t id) {
    const auto copy = [id](const auto& src, auto& dst) {
      if (const auto it = src.find(id); it != src.end()) dst.insert_or_assign(id, it->second);
    };
    copy(from.Shadowsocks, to.Shadowsocks);
    copy(from.Trojan, to.Trojan);
    copy(from.VLESS, to.VLESS);
    copy(from.VMess, to.VMess);
    copy(from.Hysteria2, to.Hysteria2);
    copy(from.TUIC, to.TUIC);
  }

  // Mutable because Take is const and still has to lock. It guards entries_, which requests on
  // different threads share through the one repository object.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint64_t, Entry> entries_;
};

class NodeRepositoryImpl final : public dn::NodeRepository {
 public:
  NodeRepositoryImpl(std::shared_ptr<db::Database> db, shared::logger::LoggerPtr log,
                     std::shared_ptr<application::invalidation::InvalidationPublisher> changes)
      : db_(std::move(db)),
        log_(shared::logger::Required(std::move(log), "NodeRepositoryImpl")),
        changes_(std::move(changes), application::invalidation::kKindNode),
        shadowsocks_(NewShadowsocksConfigRepository(db_, log_)),
        trojan_(NewTrojanConfigRepository(db_, log_)),
        vless_(NewVLESSConfigRepository(db_, log_)),
        vmess_(NewVMessConfigRepository(db_, log_)),
        hysteria2_(NewHysteria2ConfigRepository(db_, log_)),
        tuic_(NewTUICConfigRepository(db_, log_)) {}

  void Create(const Context& ctx, dn::Node& node) override;
  void Update(const Context& ctx, const dn::Node& node) override;
  void Delete(const Context& ctx, std::uint64_t id) override;
  dn::NodePtr GetByID(const Context& ctx, std::uint64_t id) override;
  dn::NodePtr GetBySID(const Context& ctx, std::string_view sid) override;
  dn::NodePtr GetByToken(const Context& ctx, std::string_view token_hash) override;
  std::vector<dn::NodePtr> GetByIDs(const Context& ctx, const std::vector<std::uint64_t>& ids) override;
  std::vector<dn::NodePtr> GetBySIDs(const Context& ctx, const std::vector<std::string>& sids) override;
  dn::NodePage List(const Context& ctx, const dn::NodeFilter& filter) override;
  dn::NodePage ListByUserID(const Context& ctx, std::uint64_t user_id, const dn::NodeFilter& filter) override;
  std::int64_t CountByUserID(const Context& ctx, std::uint64_t user_id) override;
  bool ExistsByName(const Context& ctx, std::string_view name) override;
  bool ExistsByNameExcluding(const Context& ctx, std::string_view name, std::uint64_t exclude_id) override;
  bool ExistsByNameForUser(const Context& ctx, std::string_view name, std::uint64_t user_id) override;
  bool ExistsByNameForUserExcluding(const Context& ctx, std::string_view name, std::uint64_t user_id,
                                    std::uint64_t exclude_id) override;
  bool ExistsByAddress(const Context& ctx, std::string_view address, int port) override;
  bool ExistsByAddressExcluding(const Context& ctx, std::string_view address, int port,
                                std::uint64_t exclude_id) override;
  bool ExistsByAddressForUser(const Context& ctx, std::string_view address, int port, std::uint64_t user_id) override;
  bool ExistsByAddressForUserExcluding(const Context& ctx, std::string_view address, int port, std::uint64_t user_id,
                                       std::uint64_t exclude_id) override;
  std::vector<std::string> ValidateNodeSIDsExist(const Context& ctx, const std::vector<std::string>& sids) override;
  std::vector<std::string> ValidateNodeSIDsForUser(const Context& ctx, const std::vector<std::string>& sids,
                                                   std::uint64_t user_id) override;
  void UpdateLastSeenAt(const Context& ctx, std::uint64_t id, std::string_view public_ipv4,
                        std::string_view public_ipv6, std::string_view agent_version, std::string_view platform,
                        std::string_view arch) override;
  dn::NodePublicIPs GetPublicIPs(const Context& ctx, std::uint64_t id) override;
  void UpdatePublicIP(const Context& ctx, std::uint64_t id, std::string_view ipv4, std::string_view ipv6) override;
  std::vector<dn::NodeMetadata> GetAllMetadata(const Context& ctx) override;
  std::vector<dn::NodeMetadata> GetMetadataBySIDs(const Context& ctx, const std::vector<std::string>& sids) override;
  std::optional<shared::Instant> GetLastSeenAt(const Context& ctx, std::uint64_t id) override;
  void IncrementTraffic(const Context& ctx, std::uint64_t id, std::uint64_t amount) override;

 private:
  // Maps the entity and passes its two timestamps through ToStoredNodeTime, as is done for the
  // other node times written here. A mapping failure is logged with log_message and the node's id.
  NodeModel ToModel(const dn::Node& node, const char* log_message) const;
  void CreateConfigInTx(const db::Conn& tx, const dn::Node& node, std::uint64_t id) const;
  void UpdateConfigsInTx(const db::Conn& tx, const dn::Node& node) const;
  void DeleteConfigsInTx(const db::Conn& tx, std::uint64_t id, const std::string& keep) const;
  // `record_unreadable` false: a row found that cannot be read (its own
  // columns or its configuration) is left to the caller to record, which
  // answers it; a store that did not answer is recorded here all the same.
  dn::NodePtr GetOne(const Context& ctx, const std::string& where, Binds& binds, const char* log_message,
                     bool record_unreadable = true);
  std::vector<dn::NodePtr> GetMany(const Context& ctx, const std::string& where, Binds& binds, const char* log_message);
  // The configurations of the rows' own protocols. A failed read fails the
  // whole read, or with tolerate_failures leaves those nodes without it.
  NodeProtocolConfigMaps LoadPageConfigs(const Context& ctx, const std::vector<NodeModel>& rows,
                                         bool tolerate_failures = false);
  dn::NodePage ListWhere(const Context& ctx, const std::vector<std::string>& conditions, Binds& binds,
                         const shared::query::BaseFilter& filter, const char* fallback_order, const char* count_error,
                         const char* list_error, std::optional<std::uint64_t> user_id = std::nullopt);
  bool Exists(const Context& ctx, const std::string& where, Binds& binds, const char* log_message);
  // The conditions of the existence checks, each only when given.
  struct ExistsQuery {
    std::optional<std::string_view> name;
    std::optional<std::string_view> address;
    int port = 0;
    std::optional<std::uint64_t> user_id;
    std::optional<std::uint64_t> exclude_id;
  };
  bool ExistsWith(const Context& ctx, const ExistsQuery& q, const char* log_message);
  std::vector<std::string> MissingSIDs(const Context& ctx, const std::vector<std::string>& sids,
                                       const std::optional<std::uint64_t>& user_id, const char* log_message);
  std::vector<dn::NodeMetadata> Metadata(const Context& ctx, const std::string& where, Binds& binds,
                                         const char* log_message);
  void RunInOwnTransaction(const Context& ctx, const std::function<void(const db::Conn&)>& fn) const;

  // Members are initialised in the order of their declaration, and the configuration stores are
  // built from db_ and log_, since the constructor's parameters have been moved from by then. Both
  // therefore have to stay declared above the stores.
  std::shared_ptr<db::Database> db_;
  shared::logger::LoggerPtr log_;
  ChangeAnnouncer changes_;
  NodeMapperImpl mapper_;
  std::shared_ptr<ShadowsocksConfigRepository> shadowsocks_;
  std::shared_ptr<TrojanConfigRepository> trojan_;
  std::shared_ptr<VLESSConfigRepository> vless_;
  std::shared_ptr<VMessConfigRepository> vmess_;
  std::shared_ptr<Hysteria2ConfigRepository> hysteria2_;
  std::shared_ptr<TUICConfigRepository> tuic_;
  // Shared by the reads that return several nodes. Delete also touches it, to drop the entry of
  // the removed node.
  NodeConfigMemo configs_read_;
};

void NodeRepositoryImpl::RunInOwnTransaction(const Context& ctx, const std::function<void(const db::Conn&)>& fn) const {
  // A transaction of its own even when ctx carries one: the node and its
  // configuration commit or roll back together, and only they.
  db::TransactionManager(db_).RunInTransaction(ctx, [&](const Context& tx_ctx) {
    // The session is asked for with tx_ctx and not with ctx, because tx_ctx is what stands for the
    // transaction opened here. Code inside fn has to work on the connection it is given; a session
    // obtained from the outer ctx would put its writes outside this transaction.
    const db::Conn conn = db::SessionFor(tx_ctx, db_, db::Tx::Join);
    fn(conn);
  });
}

NodeModel NodeRepositoryImpl::ToModel(const dn::Node& node, const char* log_message) const {
  // ToModel takes a NodePtr; wrap the caller's node without owning it.
  const dn::NodePtr view(const_cast<dn::Node*>(&node), [](dn::Node*) {});
  NodeModel m = errors::WrapErrors(
      "failed to map node entity", [&] { return *mapper_.ToModel(view); },
      shared::logger::OnFailure(log_, log_message, "id", node.ID()));
  m.CreatedAt = ToStoredNodeTime(m.CreatedAt);
  m.UpdatedAt = ToStoredNodeTime(m.UpdatedAt);
  return m;
}

// The id is passed separately because the entity has none yet: Create calls SetID only after the
// transaction is over. A protocol that none of the tests recognise writes no configuration row.
void NodeRepositoryImpl::CreateConfigInTx(const db::Conn& tx, const dn::Node& node, std::uint64_t id) const {
  const auto& p = node.Protocol();
  if (p.IsShadowsocks()) shadowsocks_->CreateInTx(tx, id, {node.EncryptionConfig(), node.PluginConfig()});
  if (p.IsTrojan()) trojan_->CreateInTx(tx, id, node.TrojanConfig());
  if (p.IsVLESS()) vless_->CreateInTx(tx, id, node.VLESSConfig());
  if (p.IsVMess()) vmess_->CreateInTx(tx, id, node.VMessConfig());
  if (p.IsHysteria2()) hysteria2_->CreateInTx(tx, id, node.Hysteria2Config());
  if (p.IsTUIC()) tuic_->CreateInTx(tx, id, node.TUICConfig());
}

void NodeRepositoryImpl::UpdateConfigsInTx(const db::Conn& tx, const dn::Node& node) const {
  const auto& p = node.Protocol();
  const std::uint64_t id = node.ID();
  // An invalid protocol leaves the configuration rows alone altogether. Going on would reach the
  // delete step with a name that may match none of the stores, and the node would lose its
  // configuration.
  if (!p.IsValid()) return;
  // The store's own message may already begin with this text, and WrapOnce then avoids saying it
  // twice.
  WrapOnce("failed to update " + p.String() + " config", [&] {
    if (p.IsShadowsocks()) shadowsocks_->UpdateInTx(tx, id, {node.EncryptionConfig(), node.PluginConfig()});
    if (p.IsTrojan()) trojan_->UpdateInTx(tx, id, node.TrojanConfig());
    if (p.IsVLESS()) vless_->UpdateInTx(tx, id, node.VLESSConfig());
    if (p.IsVMess()) vmess_->UpdateInTx(tx, id, node.VMessConfig());
    if (p.IsHysteria2()) hysteria2_->UpdateInTx(tx, id, node.Hysteria2Config());
    if (p.IsTUIC()) tuic_->UpdateInTx(tx, id, node.TUICConfig());
  });
  // Removes what a change of protocol leaves behind: a node that moves from trojan to vless has
  // its vless configuration written above, and here the rows of the other five protocols, trojan
  // included, are deleted. Both steps belong to the same transaction, so a failure undoes them
  // together.
  DeleteConfigsInTx(tx, id, p.String());
}

// Deletes the node's rows in each configuration store except the one named by keep. The comparison
// is exact, so the names in the table must equal the text of Protocol::String(); a mismatch would
// delete the configuration UpdateConfigsInTx has just written. A keep that equals none of the
// names clears all six stores.
void NodeRepositoryImpl::DeleteConfigsInTx(const db::Conn& tx, std::uint64_t id, const std::string& keep) const {
  // The lambdas hold references to the parameters, which is fine because the steps run before this
  // method returns. A new protocol needs an entry here as well as in the create, update and load
  // methods.
  const std::vector<std::pair<std::string, std::function<void()>>> steps{
      {"shadowsocks", [&] { shadowsocks_->DeleteInTx(tx, id); }},
      {"trojan", [&] { trojan_->DeleteInTx(tx, id); }},
      {"vless", [&] { vless_->DeleteInTx(tx, id); }},
      {"vmess", [&] { vmess_->DeleteInTx(tx, id); }},
      {"hysteria2", [&] { hysteria2_->DeleteInTx(tx, id); }},
      {"tuic", [&] { tuic_->DeleteInTx(tx, id); }},
  };
  for (const auto& [protocol, step] : steps) {
    if (protocol == keep) continue;
    db::Execute("failed to delete " + protocol + " config", step);
  }
}

// Inserts the row, reads its generated id, writes the configuration under that id and gives the id
// to the entity. The caller's node is changed only at the end, so a rolled back insert leaves it
// without an id that exists nowhere.
void NodeRepositoryImpl::Create(const Context& ctx, dn::Node& node) {
  NodeModel m = ToModel(node, "failed to map node entity to model");
  m.BeforeCreate();
  unsigned long long new_id = 0;
  errors::Observed(
      [&] {
        RunInOwnTransaction(ctx, [&](const db::Conn& tx) {
          // A duplicate on the name or token key gets a message of its own, and a duplicate on any
          // other unique key falls back to "node already exists". The database decides this at the
          // insert, so two requests that both passed an earlier existence check still cannot store
          // the same name.
          db::Execute(
              "failed to create node", [&] { return db::InsertRow(*tx, NodeColumns(), m); },
              db::Duplicates({{kNameKey, Conflict("node with this name already exists")},
                              {kTokenKey, Conflict("node with this token already exists")}},
                             Conflict("node already exists")));
          // Has to run on the same connection as the insert and before the configuration is
          // written: the last insert id belongs to the connection, and another insert on it could
          // replace the value.
          new_id = db::LastInsertId(*tx);
          CreateConfigInTx(tx, node, new_id);
        });
      },
      shared::logger::OnFailure(log_, "failed to create node in database", "name", m.Name));
  errors::WrapErrors(
      "failed to set node ID", [&] { node.SetID(new_id); },
      shared::logger::OnFailure(log_, "failed to set node ID", "id", new_id));
  // Reached only when the transaction and SetID have succeeded, so listeners are not told of a
  // node whose insert was rolled back.
  changes_.Changed(ctx, db::Tx::Own, {node.ID()}, "created");
  log_->Info("node created successfully", "id", node.ID(), "name", node.Name());
}

// Writes the row only if it still has the version the entity was loaded with (optimistic locking),
// then brings the configuration rows in line within the same transaction. A concurrent change ends
// in a conflict that the caller can answer by loading the node again and retrying.
void NodeRepositoryImpl::Update(const Context& ctx, const dn::Node& node) {
  NodeModel m = ToModel(node, "failed to map node entity to model");
  // Replaces the time taken over from the entity, so the row carries the moment of this write.
  m.UpdatedAt = ToStoredNodeTime(shared::biztime::NowUTC());
  const unsigned long long id = m.ID;
  // An entity without a usable original version is compared as version 1: 0 and -1 both become 1,
  // while 7 stays 7.
  const long long expected = node.OriginalVersion() <= 0 ? 1 : node.OriginalVersion();
  errors::Observed(
      [&] {
        RunInOwnTransaction(ctx, [&](const db::Conn& tx) {
          const long long matched = db::Execute(
              "failed to update node",
              [&] {
                return db::UpdateRows(*tx, NodeColumns(), m, "id = :node_id AND version = :expected_version",
                                      soci::use(id, "node_id"), soci::use(expected, "expected_version"));
              },
              db::Duplicates({{kNameKey, Conflict("node with this name already exists")}},
                             Conflict("node already exists")));
          // No match has two possible reasons, and a count by id alone tells them apart. If
          // version 7 was expected and the row now has 8, the count is 1 and the answer is a
          // conflict; if the row is gone, the count is 0 and the answer is not found. The throw
          // leaves the transaction before any configuration row is touched.
          if (matched == 0) {
            // A failed look is a failure, not a missing node.
            const long long present = db::SelectRows("failed to check node existence", [&] {
              Binds binds;
              binds.Id("id", id);
              return Count(*tx, "id = :id", binds);
            });
            if (present < 1) throw errors::NewNotFoundError("node not found", "id=" + std::to_string(id));
            throw errors::NewConflictError("node was modified by another request, please retry");
          }
          UpdateConfigsInTx(tx, node);
        });
      },
      [&](const std::exception_ptr& failure) {
        // A refusal (gone, changed meanwhile, name taken) is the caller's
        // to answer and record; a fault is recorded here, once.
        if (!errors::IsRefusal(failure)) shared::logger::OnFailure(log_, "failed to update node", "id", id)(failure);
      });
  changes_.Changed(ctx, db::Tx::Own, {id}, "updated");
  log_->Info("node updated successfully", "id", id, "name", node.Name());
}

// Removes the configuration rows and the node row in one transaction, then forgets the remembered
// configuration and announces the deletion.
void NodeRepositoryImpl::Delete(const Context& ctx, std::uint64_t id) {
  const unsigned long long key = id;
  errors::Observed(
      [&] {
        RunInOwnTransaction(ctx, [&](const db::Conn& tx) {
          DeleteConfigsInTx(tx, id, "");
          const long long removed = db::Execute("failed to delete node", [&] {
            return db::Exec(*tx, "DELETE FROM nodes WHERE id = :id", soci::use(key, "id"));
          });
          // Thrown inside the transaction, so the configuration deletes that ran before it are
          // rolled back too, and neither the memo nor the announcement is reached.
          if (removed == 0) throw errors::NewNotFoundError("node not found");
        });
      },
      shared::logger::OnFailure(log_, "failed to delete node", "id", id));
  configs_read_.Forget(id);
  changes_.Changed(ctx, db::Tx::Own, {id}, "deleted");
  log_->Info("node deleted successfully", "id", id);
}

// The shared path of the single reads: one row by condition, then the configuration from the store
// of its protocol, then the entity. It asks the stores each time and does not use configs_read_.
// No row is answered with a not found error, so a caller never gets an empty pointer for a missing
// node.
dn::NodePtr NodeRepositoryImpl::GetOne(const Context& ctx, const std::string& where, Binds& binds,
                                       const char* log_message, bool record_unreadable) {
  const std::optional<NodeModel> found = db::SelectOne(
      "failed to get node",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        // Should several rows match, the one with the lowest id is taken, which keeps the answer
        // the same from call to call. The connection is local to the lambda, so it is released
        // before the configuration store asks for one of its own.
        return SelectNodes(*conn, NodeColumns().Select(where) + " ORDER BY id LIMIT 1", binds);
      },
      shared::logger::OnFailure(log_, log_message));
  if (!found) throw errors::NewNotFoundError("node not found");
  const NodeModel& row = *found;

  NodeProtocolConfigs configs;
  const dn::vo::Protocol protocol(row.Protocol);
  const std::string step = "failed to get " + protocol.String() + " config";
  WrapOnce(
      step,
      [&] {
        if (protocol.IsShadowsocks()) {
          // Shadowsocks is the one protocol whose store returns two parts, which go into separate
          // fields. If the store has nothing for the node, both stay unset and the mapper decides
          // what that means.
          if (auto ss = shadowsocks_->GetByNodeID(ctx, row.ID)) {
            configs.Encryption = ss->Encryption;
            configs.Plugin = ss->Plugin;
          }
        }
        if (protocol.IsTrojan()) configs.Trojan = trojan_->GetByNodeID(ctx, row.ID);
        if (protocol.IsVLESS()) configs.VLESS = vless_->GetByNodeID(ctx, row.ID);
        if (protocol.IsVMess()) configs.VMess = vmess_->GetByNodeID(ctx, row.ID);
        if (protocol.IsHysteria2()) configs.Hysteria2 = hysteria2_->GetByNodeID(ctx, row.ID);
        if (protocol.IsTUIC()) configs.TUIC = tuic_->GetByNodeID(ctx, row.ID);
      },
      [&](const std::exception_ptr& failure) {
        // With record_unreadable false, a configuration that was reached but could not be read is
        // not logged here, since the caller records it. An unavailable store is logged in either
        // case. The exception goes on to the caller both ways.
        if (record_unreadable || db::IsUnavailable(failure)) {
          shared::logger::OnFailure(log_, step, "node_id", row.ID)(failure);
        }
      });
  return errors::WrapErrors(
      "failed to map node", [&] { return mapper_.ToEntity(row, configs); },
      [&](const std::exception_ptr& failure) {
        if (record_unreadable)
          shared::logger::OnFailure(log_, "failed to map node model to entity", "id", row.ID)(failure);
      });
}

dn::NodePtr NodeRepositoryImpl::GetByID(const Context& ctx, std::uint64_t id) {
  Binds binds;
  binds.Id("id", id);
  return GetOne(ctx, "id = :id", binds, "failed to get node by ID");
}

dn::NodePtr NodeRepositoryImpl::GetBySID(const Context& ctx, std::string_view sid) {
  Binds binds;
  binds.Text("sid", std::string(sid));
  return GetOne(ctx, "sid = :sid", binds, "failed to get node by SID");
}

dn::NodePtr NodeRepositoryImpl::GetByToken(const Context& ctx, std::string_view token_hash) {
  Binds binds;
  binds.Text("token_hash", std::string(token_hash));
  // The hash is never logged: it keys the node's derived credentials.
  // A row that cannot be read is the token check's to answer and record.
  return GetOne(ctx, "token_hash = :token_hash", binds, "failed to get node by token", false);
}

// Reads the nodes that match, in whatever order the database returns them: there is no ORDER BY,
// so callers must not expect the order of the ids they passed. Ids without a row are simply
// absent, and an id given twice yields one node. A configuration that cannot be read does not fail
// the call, unlike in the lists.
std::vector<dn::NodePtr> NodeRepositoryImpl::GetMany(const Context& ctx, const std::string& where, Binds& binds,
                                                     const char* log_message) {
  const std::vector<NodeModel> rows = db::SelectRows(
      "failed to get nodes",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        return SelectNodes(*conn, NodeColumns().Select(where), binds);
      },
      shared::logger::OnFailure(log_, log_message));
  const NodeProtocolConfigMaps maps = LoadPageConfigs(ctx, rows, /*tolerate_failures=*/true);
  return errors::WrapErrors(
      "failed to map nodes", [&] { return mapper_.ToEntities(rows, maps); },
      shared::logger::OnFailure(log_, "failed to map node models to entities"));
}

std::vector<dn::NodePtr> NodeRepositoryImpl::GetByIDs(const Context& ctx, const std::vector<std::uint64_t>& ids) {
  // Without this return the condition would be "id IN ()", which the database rejects.
  if (ids.empty()) return {};
  Binds binds;
  // IdList writes numbers only.
  const std::vector<unsigned long long> keys(ids.begin(), ids.end());
  return GetMany(ctx, "id IN (" + db::IdList(keys) + ")", binds, "failed to get nodes by IDs");
}

std::vector<dn::NodePtr> NodeRepositoryImpl::GetBySIDs(const Context& ctx, const std::vector<std::string>& sids) {
  if (sids.empty()) return {};
  Binds binds;
  // Has to come before the query is run, because TextList adds the values to binds as it builds
  // the text. Two SIDs give the condition "sid IN (:sid0, :sid1)".
  const std::string list = binds.TextList("sid", sids);
  return GetMany(ctx, "sid IN (" + list + ")", binds, "failed to get nodes by SIDs");
}

// Takes what the memo has for the rows' versions and reads the rest with one query call per
// protocol instead of one per node. If 20 rows are missing, 12 trojan and 8 vless, GetByNodeIDs is
// called twice.
NodeProtocolConfigMaps NodeRepositoryImpl::LoadPageConfigs(const Context& ctx, const std::vector<NodeModel>& rows,
                                                           bool tolerate_failures) {
  NodeProtocolConfigMaps maps;
  const std::vector<const NodeModel*> missing = configs_read_.Take(rows, maps);
  if (missing.empty()) return maps;
  std::map<std::string, std::vector<std::uint64_t>> by_protocol;
  // Grouped by the text in the row, which has to equal the names passed to load below. Rows with
  // another protocol text are read from no store and are mapped without a configuration.
  for (const NodeModel* row : missing) by_protocol[row->Protocol].push_back(row->ID);
  bool complete = true;
  const auto load = [&](const char* protocol, auto& repo, auto& map) {
    const auto it = by_protocol.find(protocol);
    // A protocol that no missing row uses costs no query, and its store is never called with an
    // empty id list.
    if (it == by_protocol.end()) return;
    const auto read = [&] {
      for (auto& [id, config] : repo->GetByNodeIDs(ctx, it->second)) map.insert_or_assign(id, std::move(config));
    };
    if (tolerate_failures) {
      // A protocol whose configurations cannot be read leaves them out.
      if (auto failure = errors::Capture(read)) {
        // Clearing the flag keeps the memo out of it for this whole call, including the protocols
        // that were read without trouble. They are merely read again next time.
        complete = false;
        log_->Warn(std::string("failed to load ") + protocol + " configs", "error", failure);
      }
      return;
    }
    const std::string step = std::string("failed to get ") + protocol + " configs";
    WrapOnce(step, read, shared::logger::OnFailure(log_, step));
  };
  load("shadowsocks", shadowsocks_, maps.Shadowsocks);
  load("trojan", trojan_, maps.Trojan);
  load("vless", vless_, maps.VLESS);
  load("vmess", vmess_, maps.VMess);
  load("hysteria2", hysteria2_, maps.Hysteria2);
  load("tuic", tuic_, maps.TUIC);
  // Storing after a tolerated failure would record "no configuration" for the affected nodes at
  // their current version, and later reads would believe it. In the strict mode a failure has
  // already left this method by an exception.
  if (complete) configs_read_.Keep(missing, maps);
  return maps;
}

// Runs a page query and fills in nodes and total. With 45 matches and a limit of 20, offset 40
// returns 5 rows that each carry the total 45. Offset 60 returns no rows and so no total, and a
// separate count supplies the 45.
dn::NodePage NodeRepositoryImpl::ListWhere(const Context& ctx, const std::vector<std::string>& conditions, Binds& binds,
                                           const shared::query::BaseFilter& filter, const char* fallback_order,
                                           const char* count_error, const char* list_error,
                                           std::optional<std::uint64_t> user_id) {
  const std::string where = Joined(conditions);
  // A user's list names the user in its records.
  const auto record = [&](const char* message) {
    return [this, message, user_id](const std::exception_ptr& failure) {
      if (user_id) {
        shared::logger::OnFailure(log_, message, "user_id", *user_id)(failure);
      } else {
        shared::logger::OnFailure(log_, message)(failure);
      }
    };
  };
  dn::NodePage page;
  std::vector<NodeModel> rows;
  {
    // The page carries its total in one statement (MariaDB counts once for
    // the whole page); only a page past the last row asks for it apart.
    db::Conn conn;
    std::optional<long long> total;
    rows = db::SelectRows(
        list_error,
        [&] {
          conn = db::SessionFor(ctx, db_, db::Tx::Own);
          // The condition appears twice in this text, once for the total and once for the page,
          // and the named values serve both places. The subquery has to be the last selected
          // column, because SelectNodes registers the output for it after those of the node. The
          // limit also serves as the number of rows to make room for, with a negative one taken as
          // 0.
          return SelectNodes(*conn,
                             "SELECT " + NodeColumns().List() + ", (SELECT COUNT(*) FROM nodes WHERE " + where +
                                 ") FROM nodes WHERE " + where + " ORDER BY " +
                                 NodeOrderClause(filter, fallback_order) + LimitOffsetClause(filter),
                             binds, static_cast<std::size_t>(std::max<std::int64_t>(0, filter.Limit())), &total);
        },
        record(list_error));
    if (total) {
      page.Total = *total;
    } else if (filter.Offset() == 0) {
      page.Total = 0;  // nothing matches at all
    } else {
      page.Total = db::SelectRows(
          count_error, [&] { return Count(*conn, where, binds); }, record(count_error));
    }
  }
  // Strict mode: a failed configuration read fails the whole list instead of showing nodes without
  // their configuration.
  const NodeProtocolConfigMaps maps = LoadPageConfigs(ctx, rows);
  page.Nodes = errors::WrapErrors(
      "failed to map nodes", [&] { return mapper_.ToEntities(rows, maps); },
      shared::logger::OnFailure(log_, "failed to map node models to entities"));
  return page;
}

// Turns the filter into conditions, each added together with its value so that text and binds stay
// in step. Unset or empty fields add nothing, and a filter without any of them lists all nodes.
dn::NodePage NodeRepositoryImpl::List(const Context& ctx, const dn::NodeFilter& filter) {
  std::vector<std::string> conditions;
  Binds binds;
  // AdminOnly takes precedence: when it is true, a UserID in the same filter is ignored and only
  // nodes without a user are listed.
  if (filter.AdminOnly.value_or(false)) {
    conditions.emplace_back("user_id IS NULL");
  } else if (filter.UserID) {
    conditions.emplace_back("user_id = :user_id");
    binds.Id("user_id", *filter.UserID);
  }
  if (filter.Name && !filter.Name->empty()) {
    conditions.emplace_back("name LIKE :name");
    // The percent signs belong to the bound value, not to the SQL text. A filter of "edge" is
    // bound as "%edge%" and finds "my-edge-1".
    binds.Text("name", "%" + *filter.Name + "%");
  }
  if (filter.Status && !filter.Status->empty()) {
    conditions.emplace_back("status = :status");
    binds.Text("status", *filter.Status);
  }
  if (filter.Tag && !filter.Tag->empty()) {
    conditions.emplace_back("JSON_CONTAINS(tags, :tag)");
    // JSON_CONTAINS expects a JSON document, so the tag eu has to be bound as "eu" with its
    // quotes. The replace handler makes dump substitute invalid UTF-8 instead of throwing. Rows
    // whose tags are NULL do not match, because the function then yields NULL.
    binds.Text("tag", nlohmann::json(*filter.Tag).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  if (!filter.GroupIDs.empty()) {
    conditions.emplace_back("JSON_OVERLAPS(group_ids, :group_ids)");
    // The whole list is bound as a single JSON array. JSON_OVERLAPS is true when the two arrays
    // share at least one element, so a node in any of the requested groups is found.
    binds.Text("group_ids", nlohmann::json(filter.GroupIDs).dump());
  }
  return ListWhere(ctx, conditions, binds, filter.BaseFilter, "sort_order ASC, created_at DESC",
                   "failed to count nodes", "failed to list nodes");
}

// The owner comes from the argument. Of the filter, only Name, Status and the base part with order
// and page are read here; its UserID and AdminOnly have no influence on whose nodes are listed.
dn::NodePage NodeRepositoryImpl::ListByUserID(const Context& ctx, std::uint64_t user_id, const dn::NodeFilter& filter) {
  std::vector<std::string> conditions{"user_id = :user_id"};
  Binds binds;
  binds.Id("user_id", user_id);
  if (filter.Name && !filter.Name->empty()) {
    conditions.emplace_back("name LIKE :name");
    binds.Text("name", "%" + *filter.Name + "%");
  }
  if (filter.Status && !filter.Status->empty()) {
    conditions.emplace_back("status = :status");
    binds.Text("status", *filter.Status);
  }
  // Passing user_id adds it to the log records of a failed query. The restriction to that user
  // comes from the condition above, not from this argument.
  return ListWhere(ctx, conditions, binds, filter.BaseFilter, "created_at DESC", "failed to count user nodes",
                   "failed to list user nodes", user_id);
}

std::int64_t NodeRepositoryImpl::CountByUserID(const Context& ctx, std::uint64_t user_id) {
  Binds binds;
  binds.Id("user_id", user_id);
  return db::SelectRows(
      "failed to count user nodes",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        return Count(*conn, "user_id = :user_id", binds);
      },
      shared::logger::OnFailure(log_, "failed to count user nodes", "user_id", user_id));
}

// True when at least one row matches. The answer holds for the moment of the query only; the
// unique keys checked in Create and Update are what settles two concurrent writers.
bool NodeRepositoryImpl::Exists(const Context& ctx, const std::string& where, Binds& binds, const char* log_message) {
  return db::SelectRows(
      "failed to check node existence",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        return Count(*conn, where, binds) > 0;
      },
      shared::logger::OnFailure(log_, log_message));
}

// Joins the conditions for the fields that are set. A name, a user and an excluded id give "name =
// :name AND user_id = :user_id AND id != :exclude_id". An unset user_id means nodes of all owners,
// not nodes without one. The port is used only together with an address. With nothing set the
// condition is "1 = 1", which asks whether there is any node at all.
bool NodeRepositoryImpl::ExistsWith(const Context& ctx, const ExistsQuery& q, const char* log_message) {
  std::vector<std::string> conditions;
  Binds binds;
  if (q.name) {
    conditions.emplace_back("name = :name");
    binds.Text("name", std::string(*q.name));
  }
  if (q.address) {
    conditions.emplace_back("server_address = :address AND agent_port = :port");
    binds.Text("address", std::string(*q.address));
    binds.Int("port", q.port);
  }
  if (q.user_id) {
    conditions.emplace_back("user_id = :user_id");
    binds.Id("user_id", *q.user_id);
  }
  if (q.exclude_id) {
    conditions.emplace_back("id != :exclude_id");
    binds.Id("exclude_id", *q.exclude_id);
  }
  return Exists(ctx, Joined(conditions), binds, log_message);
}

bool NodeRepositoryImpl::ExistsByName(const Context& ctx, std::string_view name) {
  return ExistsWith(ctx, ExistsQuery{name, std::nullopt, 0, std::nullopt, std::nullopt},
                    "failed to check node existence by name");
}

// Meant for a node that keeps its own name in a change: without the excluded id it would be
// reported as its own duplicate.
bool NodeRepositoryImpl::ExistsByNameExcluding(const Context& ctx, std::string_view name, std::uint64_t exclude_id) {
  return ExistsWith(ctx, ExistsQuery{name, std::nullopt, 0, std::nullopt, exclude_id},
                    "failed to check node existence by name");
}

bool NodeRepositoryImpl::ExistsByNameForUser(const Context& ctx, std::string_view name, std::uint64_t user_id) {
  return ExistsWith(ctx, ExistsQuery{name, std::nullopt, 0, user_id, std::nullopt},
                    "failed to check node existence by name for user");
}

// Limits the search to one user's nodes and leaves out the given node, so the same name under
// another user does not count.
bool NodeRepositoryImpl::ExistsByNameForUserExcluding(const Context& ctx, std::string_view name, std::uint64_t user_id,
                                                      std::uint64_t exclude_id) {
  return ExistsWith(ctx, ExistsQuery{name, std::nullopt, 0, user_id, exclude_id},
                    "failed to check node existence by name for user");
}

// An address counts as taken only if server_address and agent_port both match, so the same host
// with another port is free.
bool NodeRepositoryImpl::ExistsByAddress(const Context& ctx, std::string_view address, int port) {
  return ExistsWith(ctx, ExistsQuery{std::nullopt, address, port, std::nullopt, std::nullopt},
                    "failed to check node existence by address");
}

bool NodeRepositoryImpl::ExistsByAddressExcluding(const Context& ctx, std::string_view address, int port,
                                                  std::uint64_t exclude_id) {
  return ExistsWith(ctx, ExistsQuery{std::nullopt, address, port, std::nullopt, exclude_id},
                    "failed to check node existence by address");
}

bool NodeRepositoryImpl::ExistsByAddressForUser(const Context& ctx, std::string_view address, int port,
                                                std::uint64_t user_id) {
  return ExistsWith(ctx, ExistsQuery{std::nullopt, address, port, user_id, std::nullopt},
                    "failed to check node existence by address for user");
}

bool NodeRepositoryImpl::ExistsByAddressForUserExcluding(const Context& ctx, std::string_view address, int port,
                                                         std::uint64_t user_id, std::uint64_t exclude_id) {
  return ExistsWith(ctx, ExistsQuery{std::nullopt, address, port, user_id, exclude_id},
                    "failed to check node existence by address for user");
}

// Returns the requested SIDs that the query did not find, in the order given and with repeats
// kept: for a, b, b with only a stored, the result is b, b. With a user_id, a SID that exists but
// belongs to someone else is also reported as missing. An empty result therefore means that all
// were found.
std::vector<std::string> NodeRepositoryImpl::MissingSIDs(const Context& ctx, const std::vector<std::string>& sids,
                                                         const std::optional<std::uint64_t>& user_id,
                                                         const char* log_message) {
  if (sids.empty()) return {};
  Binds binds;
  std::string where = "sid IN (" + binds.TextList("sid", sids) + ")";
  if (user_id) {
    where += " AND user_id = :user_id";
    binds.Id("user_id", *user_id);
  }
  const std::set<std::string> found = db::SelectRows(
      "failed to validate node SIDs",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        // A set gives a quick lookup per requested SID. The string sid is the one buffer that each
        // fetch overwrites, and insert copies it.
        std::set<std::string> sids_found;
        std::string sid;
        soci::statement st(*conn);
        st.exchange(soci::into(sid));
        binds.Apply(st);
        st.alloc();
        st.prepare("SELECT sid FROM nodes WHERE " + where);
        st.define_and_bind();
        st.execute();
        while (st.fetch()) sids_found.insert(sid);
        return sids_found;
      },
      [&](const std::exception_ptr& failure) {
        // The SIDs come from the request, so they are cut by EchoedTexts before they reach the
        // log.
        log_->Error(log_message, "sids", EchoedTexts(sids), "error", failure);
      });
  std::vector<std::string> missing;
  for (const std::string& sid : sids) {
    if (!found.contains(sid)) missing.push_back(sid);
  }
  return missing;
}

std::vector<std::string> NodeRepositoryImpl::ValidateNodeSIDsExist(const Context& ctx,
                                                                   const std::vector<std::string>& sids) {
  return MissingSIDs(ctx, sids, std::nullopt, "failed to validate node SIDs existence");
}

std::vector<std::string> NodeRepositoryImpl::ValidateNodeSIDsForUser(const Context& ctx,
                                                                     const std::vector<std::string>& sids,
                                                                     std::uint64_t user_id) {
  return MissingSIDs(ctx, sids, user_id, "failed to validate node SIDs for user");
}

// Records that a node has reported, along with the facts it sent. Inside the write interval the
// statement matches no row, so the facts are not written either; the first report after the
// interval brings them in. No matching row is not an error here, so an unknown id and a recent
// report both end silently. No change is announced.
void NodeRepositoryImpl::UpdateLastSeenAt(const Context& ctx, std::uint64_t id, std::string_view public_ipv4,
                                          std::string_view public_ipv6, std::string_view agent_version,
                                          std::string_view platform, std::string_view arch) {
  const shared::Instant now = ToStoredNodeTime(shared::biztime::NowUTC());
  Binds binds;
  binds.Text("now", db::ToDBTime(now));
  // With now at 12:10:00 the threshold is 12:08:00. A stored 12:07:59 is older and is overwritten;
  // a stored 12:08:00 is not, because the comparison is strict.
  binds.Text("threshold", db::ToDBTime(now - kLastSeenWriteInterval));
  binds.Id("id", id);
  std::string set = "last_seen_at = :now, updated_at = :now";
  // Each name serves both as the column and as its placeholder. They are appended to the SQL as
  // text, so they have to remain fixed names from this list, while the reported values are bound.
  const std::pair<const char*, std::string_view> facts[] = {{"public_ipv4", public_ipv4},
                                                            {"public_ipv6", public_ipv6},
                                                            {"agent_version", agent_version},
                                                            {"platform", platform},
                                                            {"arch", arch}};
  for (const auto& [column, value] : facts) {
    // An empty value means the report did not carry this fact, and the stored one is kept.
    if (value.empty()) continue;
    set += std::string(", ") + column + " = :" + column;
    binds.Text(column, std::string(value));
  }
  const long long written = db::Execute(
      "failed to update last_seen_at",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        // The condition is evaluated on the row itself, so reports that
        // arrive together write once per interval without a read first.
        soci::statement st(*conn);
        binds.Apply(st);
        st.alloc();
        st.prepare("UPDATE nodes SET " + set +
                   " WHERE id = :id AND (last_seen_at IS NULL OR last_seen_at < :threshold)");
        st.define_and_bind();
        st.execute(true);
        return st.get_affected_rows();
      },
      shared::logger::OnFailure(log_, "failed to update last_seen_at", "node_id", id));
  if (written > 0) {
    log_->Debug("last_seen_at updated successfully", "node_id", id, "public_ipv4", public_ipv4, "public_ipv6",
                public_ipv6, "agent_version", agent_version);
  }
}

// A node without addresses and a missing node are told apart: the first gives two empty strings,
// the second a not found error.
dn::NodePublicIPs NodeRepositoryImpl::GetPublicIPs(const Context& ctx, std::uint64_t id) {
  const unsigned long long key = id;
  const auto found = db::SelectOne(
      "failed to get public IPs",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        std::vector<dn::NodePublicIPs> rows;
        std::string v4, v6;
        // The indicators are needed because the columns may be NULL, and SOCI throws when it
        // fetches a NULL into an output without one. The conversion to an empty string below tests
        // them and not the text, which could still hold the value of an earlier row.
        soci::indicator v4_ind = soci::i_null, v6_ind = soci::i_null;
        soci::statement st = (conn->prepare << "SELECT public_ipv4, public_ipv6 FROM nodes WHERE id = :id",
                              soci::into(v4, v4_ind), soci::into(v6, v6_ind), soci::use(key, "id"));
        st.execute();
        while (st.fetch()) {
          rows.push_back(dn::NodePublicIPs{v4_ind == soci::i_ok ? v4 : "", v6_ind == soci::i_ok ? v6 : ""});
        }
        return rows;
      },
      shared::logger::OnFailure(log_, "failed to get public IPs", "node_id", id));
  if (!found) throw errors::NewNotFoundError("node not found");
  return *found;
}

// Writes only the addresses that are given, so passing just an IPv4 leaves the stored IPv6 alone.
// The row's version is not changed. Unlike UpdateLastSeenAt, it is not limited by an interval, and
// a success is announced.
void NodeRepositoryImpl::UpdatePublicIP(const Context& ctx, std::uint64_t id, std::string_view ipv4,
                                        std::string_view ipv6) {
  // With nothing to store the call ends before the database is asked, so a missing node goes
  // unnoticed in this case.
  if (ipv4.empty() && ipv6.empty()) return;
  Binds binds;
  binds.Id("id", id);
  binds.Text("now", db::ToDBTime(ToStoredNodeTime(shared::biztime::NowUTC())));
  std::string set = "updated_at = :now";
  if (!ipv4.empty()) {
    set += ", public_ipv4 = :ipv4";
    binds.Text("ipv4", std::string(ipv4));
  }
  if (!ipv6.empty()) {
    set += ", public_ipv6 = :ipv6";
    binds.Text("ipv6", std::string(ipv6));
  }
  const long long matched = db::Execute(
      "failed to update public IP",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        soci::statement st(*conn);
        binds.Apply(st);
        st.alloc();
        st.prepare("UPDATE nodes SET " + set + " WHERE id = :id");
        st.define_and_bind();
        st.execute(true);
        return st.get_affected_rows();
      },
      shared::logger::OnFailure(log_, "failed to update public IP", "node_id", id));
  // Placed before the announcement, so no change is published for an id that matched no row.
  if (matched == 0) throw errors::NewNotFoundError("node not found");
  changes_.Changed(ctx, db::Tx::Own, {id}, "public_ip");
  log_->Info("node public IP updated", "node_id", id, "public_ipv4", ipv4, "public_ipv6", ipv6);
}

// Reads only id, SID and name, without configurations or entities, which makes it much cheaper
// than GetMany when just the identity of nodes is wanted. The rows come in no set order.
std::vector<dn::NodeMetadata> NodeRepositoryImpl::Metadata(const Context& ctx, const std::string& where, Binds& binds,
                                                           const char* log_message) {
  return db::SelectRows(
      "failed to get node metadata",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        std::vector<dn::NodeMetadata> out;
        unsigned long long id = 0;
        std::string sid, name;
        soci::indicator sid_ind = soci::i_null;
        soci::statement st(*conn);
        // The three outputs are matched to the selected columns by position, so they have to be
        // registered in the order id, sid, name. Only sid has an indicator: a NULL there becomes
        // an empty string, while name is expected to have a value.
        st.exchange(soci::into(id));
        st.exchange(soci::into(sid, sid_ind));
        st.exchange(soci::into(name));
        binds.Apply(st);
        st.alloc();
        st.prepare("SELECT id, sid, name FROM nodes WHERE " + where);
        st.define_and_bind();
        st.execute();
        while (st.fetch()) out.push_back(dn::NodeMetadata{id, sid_ind == soci::i_ok ? sid : "", name});
        return out;
      },
      shared::logger::OnFailure(log_, log_message));
}

std::vector<dn::NodeMetadata> NodeRepositoryImpl::GetAllMetadata(const Context& ctx) {
  Binds binds;
  // The condition is always true and has no placeholders, so the binds stay empty and the whole
  // table is read.
  return Metadata(ctx, "1 = 1", binds, "failed to get all node metadata");
}

std::vector<dn::NodeMetadata> NodeRepositoryImpl::GetMetadataBySIDs(const Context& ctx,
                                                                    const std::vector<std::string>& sids) {
  if (sids.empty()) return {};
  Binds binds;
  const std::string list = binds.TextList("sid", sids);
  return Metadata(ctx, "sid IN (" + list + ")", binds, "failed to get node metadata by SIDs");
}

// Two levels of optional are in play. The outer one, found, says whether the row exists, and its
// absence is a not found error. The inner one is the column's value, which is returned as it is,
// so a caller has to be ready for a node without a time.
std::optional<shared::Instant> NodeRepositoryImpl::GetLastSeenAt(const Context& ctx, std::uint64_t id) {
  const unsigned long long key = id;
  const auto found = db::SelectOne(
      "failed to get last_seen_at",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        std::vector<std::optional<shared::Instant>> rows;
        std::string text;
        // Handed to FromDBTime along with the text, so that a NULL column can be told from a
        // stored time.
        soci::indicator ind = soci::i_null;
        soci::statement st = (conn->prepare << "SELECT last_seen_at FROM nodes WHERE id = :id", soci::into(text, ind),
                              soci::use(key, "id"));
        st.execute();
        while (st.fetch()) rows.push_back(db::FromDBTime(text, ind));
        return rows;
      },
      shared::logger::OnFailure(log_, "failed to get last_seen_at", "node_id", id));
  if (!found) throw errors::NewNotFoundError("node not found");
  return *found;
}

// Adds to the counter inside the UPDATE itself. Two simultaneous calls with 100 and 50 thus raise
// it by 150, where reading the value and writing back a sum could lose one of them. Neither
// version nor updated_at changes and nothing is announced.
void NodeRepositoryImpl::IncrementTraffic(const Context& ctx, std::uint64_t id, std::uint64_t amount) {
  // Adding nothing needs no write; the node's existence is not checked then.
  if (amount == 0) return;
  const unsigned long long key = id;
  const unsigned long long add = amount;
  const long long matched = db::Execute(
      "failed to increment traffic",
      [&] {
        db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
        return db::Exec(*conn, "UPDATE nodes SET traffic_used = traffic_used + :amount WHERE id = :id",
                        soci::use(add, "amount"), soci::use(key, "id"));
      },
      shared::logger::OnFailure(log_, "failed to increment traffic", "node_id", id));
  if (matched == 0) throw errors::NewNotFoundError("node not found");
  log_->Debug("traffic incremented successfully", "node_id", id, "amount", amount);
}

}  // namespace

// The way to obtain the repository from outside, since the implementing class is in an unnamed
// namespace. Callers hold the interface, and copies of the returned pointer share one object and
// with it one memo of configurations.
std::shared_ptr<dn::NodeRepository> NewNodeRepository(
    std::shared_ptr<db::Database> db, shared::logger::LoggerPtr log,
    std::shared_ptr<application::invalidation::InvalidationPublisher> changes) {
  return std::make_shared<NodeRepositoryImpl>(std::move(db), std::move(log), std::move(changes));
}

}  // namespace tavok::infrastructure::repository
