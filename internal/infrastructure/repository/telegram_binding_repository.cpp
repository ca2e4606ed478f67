/*
 * Keeps the Telegram bindings of users and of administrators in two tables through one shared set
 * of steps. The public methods build a short-lived Table for the right row type, give it column
 * names, index names and error types, and let it run the statement. Entities become row models on
 * the way in and are rebuilt from them on the way out. A binding found due stays due until the
 * matching Record method stores a time that is not before the cut. Statements run in sessions
 * opened with Tx::Own, so a rollback in the caller does not undo them.
 */
#include "internal/infrastructure/repository/telegram_binding_repository.hpp"

#include <soci/soci.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/domain/telegram/errors.hpp"
#include "internal/infrastructure/persistence/models/telegram_binding_models.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/db/rows.hpp"
#include "internal/shared/db/statement.hpp"
#include "internal/shared/db/store_call.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/utils/time_format.hpp"

namespace tavok::infrastructure::repository {

namespace {

namespace db = shared::db;
namespace errors = shared::errors;
namespace dt = domain::telegram;
using persistence::models::AdminTelegramBindingModel;
using persistence::models::TelegramBindingModel;

std::optional<std::string> OrNull(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// These conversion overloads must stand above Table. Its templates call them unqualified, and
// argument-dependent lookup searches the namespaces of the row and entity types, not this one, so
// they are found only if declared before the template.
TelegramBindingModel ToModel(const dt::TelegramBinding& b) {
  const auto& f = b.Fields();
  // The values are positional and must follow the member order of the model. Two neighbours of one
  // type, such as the two notify flags, could be swapped without a compile error.
  return TelegramBindingModel{f.ID,
                              f.SID,
                              f.UserID,
                              f.TelegramUserID,
                              OrNull(f.TelegramUsername),
                              f.NotifyExpiring,
                              f.NotifyTraffic,
                              f.ExpiringDays,
                              f.TrafficThreshold,
                              f.LastExpiringNotifyAt,
                              f.LastTrafficNotifyAt,
                              f.CreatedAt,
                              f.UpdatedAt};
}

dt::TelegramBinding ToDomain(const TelegramBindingModel& m) {
  // Positional again, in the order of TelegramBindingFields. A new field has to be added here and
  // in ToModel at the same place, or later values shift by one.
  return dt::TelegramBinding::Reconstruct(dt::TelegramBindingFields{
      m.ID, m.SID, m.UserID, m.TelegramUserID, m.TelegramUsername.value_or(""), m.NotifyExpiring, m.NotifyTraffic,
      m.ExpiringDays, m.TrafficThreshold, m.LastExpiringNotifyAt, m.LastTrafficNotifyAt, m.CreatedAt, m.UpdatedAt});
}

// The administrator pair of overloads; Table picks it by the argument type, so both pairs keep the
// same names.
AdminTelegramBindingModel ToModel(const dt::AdminTelegramBinding& b) {
  const auto& f = b.Fields();
  return AdminTelegramBindingModel{f.ID,
                                   f.SID,
                                   f.UserID,
                                   f.TelegramUserID,
                                   OrNull(f.TelegramUsername),
                                   f.NotifyNodeOffline,
                                   f.NotifyAgentOffline,
                                   f.NotifyNewUser,
                                   f.NotifyPaymentSuccess,
                                   f.NotifyDailySummary,
                                   f.NotifyWeeklySummary,
                                   f.OfflineThresholdMinutes,
                                   f.LastNodeOfflineNotifyAt,
                                   f.LastAgentOfflineNotifyAt,
                                   f.LastDailySummaryAt,
                                   f.LastWeeklySummaryAt,
                                   f.CreatedAt,
                                   f.UpdatedAt};
}

dt::AdminTelegramBinding ToDomain(const AdminTelegramBindingModel& m) {
  // NULL and a stored empty user name both read as an empty string, so callers cannot tell them
  // apart.
  return dt::AdminTelegramBinding::Reconstruct(dt::AdminTelegramBindingFields{
      m.ID,
      m.SID,
      m.UserID,
      m.TelegramUserID,
      m.TelegramUsername.value_or(""),
      m.NotifyNodeOffline,
      m.NotifyAgentOffline,
      m.NotifyNewUser,
      m.NotifyPaymentSuccess,
      m.NotifyDailySummary,
      m.NotifyWeeklySummary,
      m.OfflineThresholdMinutes,
      m.LastNodeOfflineNotifyAt,
      m.LastAgentOfflineNotifyAt,
      m.LastDailySummaryAt,
      m.LastWeeklySummaryAt,
      m.CreatedAt,
      m.UpdatedAt,
  });
}

// The steps both tables share, over a row type and its entity.
template <typename Model, typename Entity>
class Table {
 public:
  // Failures go up to the caller, which logs them where it answers them.
  Table(std::shared_ptr<db::Database> db, const db::Columns<Model>& columns, std::string what)
      : db_(std::move(db)), cols_(columns), what_(std::move(what)) {}

  // Runs one query and rebuilds its rows as entities. The where text is placed in the statement as
  // it stands and may go on with ORDER BY or LIMIT, as the callers here do; values belong in
  // params as named soci::use elements. No matching row gives an empty vector.
  template <typename... Params>
  std::vector<Entity> Select(const shared::Context& ctx, const std::string& where, const char* step,
                             Params&&... params) const {
    // The outer SelectRows takes the step text and runs the lambda; the inner one, given a
    // session, executes the statement.
    const std::vector<Model> rows = db::SelectRows(step, [&] {
      // The session is a local of the lambda, so it is given up before the rows are converted
      // below.
      db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
      return db::SelectRows(*conn, cols_, cols_.Select(where), std::forward<Params>(params)...);
    });
    std::vector<Entity> out;
    out.reserve(rows.size());
    for (const Model& m : rows) out.push_back(ToDomain(m));
    return out;
  }

  // Looks a row up by one column through Select. The column name is joined into the SQL text,
  // which is acceptable because callers pass literals; the value is bound.
  template <typename P>
  std::optional<Entity> One(const shared::Context& ctx, const std::string& column, const P& value) const {
    // soci::use keeps a reference to value, and c_str points into a temporary string. Both last to
    // the end of this full expression, which covers the whole run of Select, so neither may be
    // stored for later.
    auto found = Select(ctx, column + " = :v LIMIT 1", ("failed to get " + what_).c_str(), soci::use(value, "v"));
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
  }

  // Inserts; a unique index that refuses the row names which binding
  // already exists.
  template <typename UserTaken, typename AccountTaken>
  void Create(const shared::Context& ctx, Entity& binding, const std::string& user_key,
              const std::string& account_key) const {
    const Model m = ToModel(binding);
    // The order of the template arguments matters: UserTaken belongs to user_key and AccountTaken
    // to account_key. Both keys are strings, so a swap compiles and reports the wrong conflict.
    const unsigned long long id = db::Execute(
        "failed to save binding",
        [&] {
          db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
          db::InsertRow(*conn, cols_, m);
          // Must use the connection that did the insert, because MySQL keeps the last generated id
          // per connection.
          return db::LastInsertId(*conn);
        },
        db::Duplicates({db::OnDuplicate(user_key, UserTaken()), db::OnDuplicate(account_key, AccountTaken())}));
    // Reached only when the insert succeeded, so after a failure the caller's entity keeps the ID
    // it had.
    binding.SetID(id);
  }

  // Writes the columns a binding's owner changes; the reminder and summary
  // times are written by Stamp alone, so neither write undoes the other.
  template <typename NotFound>
  void Update(const shared::Context& ctx, const Entity& binding, const std::vector<std::string_view>& columns) const {
    // The whole entity is converted, but just the columns named by the caller are written. Other
    // changes made to the entity in memory do not reach the table.
    const Model m = ToModel(binding);
    const unsigned long long id = m.ID;
    const long long matched = db::Execute("failed to update binding", [&] {
      db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
      return db::UpdateColumns(*conn, cols_, m, columns, "", "id = :id", soci::use(id, "id"));
    });
    // Zero is read as a missing row, so the count has to be of matched rows. If it counted changed
    // rows, saving identical values would be answered as not found.
    if (matched == 0) throw NotFound();
  }

  // Removes the row itself, with no deleted mark left behind. A second Delete of the same id
  // removes nothing and throws NotFound.
  template <typename NotFound>
  void Delete(const shared::Context& ctx, std::uint64_t id) const {
    const unsigned long long key = id;
    const long long removed = db::Execute("failed to delete binding", [&] {
      db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
      return db::Exec(*conn, "DELETE FROM " + cols_.Table() + " WHERE id = :id", soci::use(key, "id"));
    });
    // Thrown after db::Execute has returned, so a missing row does not pass through the handling
    // of store failures.
    if (removed == 0) throw NotFound();
  }

  // Sets one instant column and updated_at, nothing else.
  void Stamp(const shared::Context& ctx, std::uint64_t id, const std::string& column, shared::Instant at) const {
    // soci::use binds by reference, so key and when are named locals that outlive the statement.
    const unsigned long long key = id;
    const std::string when = shared::utils::FormatMySQLDateTime(at);
    // The row count is not looked at: unlike Update and Delete, stamping an id that has no row
    // passes without an error.
    db::Execute("failed to update binding", [&] {
      db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
      // The one bound value serves both :at places, so the stamped column and updated_at get the
      // same time. The column name is joined into the text and comes from literals in the methods
      // below.
      return db::Exec(*conn, "UPDATE " + cols_.Table() + " SET " + column + " = :at, updated_at = :at WHERE id = :id",
                      soci::use(when, "at"), soci::use(key, "id"));
    });
  }

  // Rows with `flag` on and `last` null or before the cut.
  std::vector<Entity> Due(const shared::Context& ctx, const std::string& flag, const std::string& last,
                          shared::Instant cut, const char* step) const {
    // The cut is formatted by the same function Stamp uses, so stored and compared times have one
    // form.
    const std::string c = shared::utils::FormatMySQLDateTime(cut);
    // The parentheses are needed since AND binds tighter than OR; without them a row with the flag
    // off but an old time would be found. The IS NULL test is needed because NULL < :cut is not
    // true in SQL, which would leave out bindings never notified. With a cut of 10:00, a row
    // stamped 09:00 is due and one stamped 10:00 is not.
    return Select(ctx, flag + " = 1 AND (" + last + " IS NULL OR " + last + " < :cut) ORDER BY id", step,
                  soci::use(c, "cut"));
  }

  const db::Columns<Model>& Cols() const { return cols_; }

 private:
  std::shared_ptr<db::Database> db_;
  // Held by reference, so the column list must outlive the Table.
  const db::Columns<Model>& cols_;
  // Completes the "failed to get ..." text in One; the other steps carry their own wording.
  std::string what_;
};

using UserTable = Table<TelegramBindingModel, dt::TelegramBinding>;
using AdminTable = Table<AdminTelegramBindingModel, dt::AdminTelegramBinding>;

// Makes a fresh Table for one call. It holds a shared pointer, a reference and a short text, so
// nothing is kept between calls.
UserTable Users(const std::shared_ptr<db::Database>& db) {
  return UserTable(db, persistence::models::TelegramBindingColumns(), "telegram binding");
}
AdminTable Admins(const std::shared_ptr<db::Database>& db) {
  return AdminTable(db, persistence::models::AdminTelegramBindingColumns(), "admin telegram binding");
}

}  // namespace

TelegramBindingRepositoryImpl::TelegramBindingRepositoryImpl(std::shared_ptr<db::Database> db,
                                                             shared::logger::LoggerPtr log)
    : db_(std::move(db)), log_(shared::logger::Required(std::move(log), "TelegramBindingRepositoryImpl")) {}

void TelegramBindingRepositoryImpl::Create(const shared::Context& ctx, dt::TelegramBinding& binding) {
  // The index names must equal those in the schema, since they decide whether the user or the
  // Telegram account is reported as taken.
  Users(db_).Create<dt::AlreadyBoundError, dt::TelegramAlreadyUsedError>(ctx, binding, "uk_telegram_bindings_user_id",
                                                                         "uk_telegram_bindings_telegram_user_id");
}

std::optional<dt::TelegramBinding> TelegramBindingRepositoryImpl::GetByID(const shared::Context& ctx,
                                                                          std::uint64_t id) {
  // Copied to a fixed built-in type, because std::uint64_t names different types on different
  // platforms and the SOCI binding depends on the type.
  const unsigned long long key = id;
  return Users(db_).One(ctx, "id", key);
}

std::optional<dt::TelegramBinding> TelegramBindingRepositoryImpl::GetBySID(const shared::Context& ctx,
                                                                           std::string_view sid) {
  // The view is copied to a std::string for binding; the temporary lives until One returns.
  return Users(db_).One(ctx, "sid", std::string(sid));
}

std::optional<dt::TelegramBinding> TelegramBindingRepositoryImpl::GetByUserID(const shared::Context& ctx,
                                                                              std::uint64_t user_id) {
  const unsigned long long key = user_id;
  return Users(db_).One(ctx, "user_id", key);
}

std::optional<dt::TelegramBinding> TelegramBindingRepositoryImpl::GetByTelegramUserID(const shared::Context& ctx,
                                                                                      std::int64_t telegram_user_id) {
  // Signed, in contrast to the other ids, as the parameter is a signed 64-bit number.
  const long long key = telegram_user_id;
  return Users(db_).One(ctx, "telegram_user_id", key);
}

void TelegramBindingRepositoryImpl::Update(const shared::Context& ctx, const dt::TelegramBinding& binding) {
  // user_id, telegram_user_id and sid are left out, so an update cannot move a binding to another
  // user or account. A new preference column must be added to this list to be saved.
  Users(db_).Update<dt::BindingNotFoundError>(
      ctx, binding,
      {"telegram_username", "notify_expiring", "notify_traffic", "expiring_days", "traffic_threshold", "updated_at"});
}

void TelegramBindingRepositoryImpl::Delete(const shared::Context& ctx, std::uint64_t id) {
  Users(db_).Delete<dt::BindingNotFoundError>(ctx, id);
}

std::vector<dt::TelegramBinding> TelegramBindingRepositoryImpl::FindBindingsForExpiringNotification(
    const shared::Context& ctx, shared::Instant cut) {
  // Reads without marking anything: a second call with the same cut returns the same bindings
  // until RecordExpiringNotification is called for them.
  return Users(db_).Due(ctx, "notify_expiring", "last_expiring_notify_at", cut,
                        "failed to find bindings for expiring notification");
}

std::vector<dt::TelegramBinding> TelegramBindingRepositoryImpl::FindBindingsForTrafficNotification(
    const shared::Context& ctx, shared::Instant cut) {
  return Users(db_).Due(ctx, "notify_traffic", "last_traffic_notify_at", cut,
                        "failed to find bindings for traffic notification");
}

void TelegramBindingRepositoryImpl::RecordExpiringNotification(const shared::Context& ctx, std::uint64_t id,
                                                               shared::Instant at) {
  // Takes the binding out of later expiring searches as long as their cut is not after this time.
  Users(db_).Stamp(ctx, id, "last_expiring_notify_at", at);
}

void TelegramBindingRepositoryImpl::RecordTrafficNotification(const shared::Context& ctx, std::uint64_t id,
                                                              shared::Instant at) {
  // Touches the traffic time alone, so the expiring reminder keeps its own schedule.
  Users(db_).Stamp(ctx, id, "last_traffic_notify_at", at);
}

std::vector<std::uint64_t> TelegramBindingRepositoryImpl::GetUserIDsWithBinding(const shared::Context& ctx) {
  std::vector<std::uint64_t> out;
  // Select expects a condition, so 1 = 1 stands for no filter. Full rows are read and reduced to
  // the user id; the order is that of the binding id, not of the user id.
  for (const auto& b : Users(db_).Select(ctx, "1 = 1 ORDER BY id", "failed to list telegram bindings")) {
    out.push_back(b.UserID());
  }
  return out;
}

AdminTelegramBindingRepositoryImpl::AdminTelegramBindingRepositoryImpl(std::shared_ptr<db::Database> db,
                                                                       shared::logger::LoggerPtr log)
    : db_(std::move(db)), log_(shared::logger::Required(std::move(log), "AdminTelegramBindingRepositoryImpl")) {}

void AdminTelegramBindingRepositoryImpl::Create(const shared::Context& ctx, dt::AdminTelegramBinding& binding) {
  // The same pairing of index and error as for users, against the administrator table's own index
  // names.
  Admins(db_).Create<dt::AdminAlreadyBoundError, dt::AdminTelegramAlreadyUsedError>(
      ctx, binding, "uk_admin_telegram_bindings_user_id", "uk_admin_telegram_bindings_telegram_user_id");
}

std::optional<dt::AdminTelegramBinding> AdminTelegramBindingRepositoryImpl::GetByID(const shared::Context& ctx,
                                                                                    std::uint64_t id) {
  const unsigned long long key = id;
  return Admins(db_).One(ctx, "id", key);
}

std::optional<dt::AdminTelegramBinding> AdminTelegramBindingRepositoryImpl::GetBySID(const shared::Context& ctx,
                                                                                     std::string_view sid) {
  return Admins(db_).One(ctx, "sid", std::string(sid));
}

std::optional<dt::AdminTelegramBinding> AdminTelegramBindingRepositoryImpl::GetByUserID(const shared::Context& ctx,
                                                                                        std::uint64_t user_id) {
  const unsigned long long key = user_id;
  return Admins(db_).One(ctx, "user_id", key);
}

std::optional<dt::AdminTelegramBinding> AdminTelegramBindingRepositoryImpl::GetByTelegramUserID(
    const shared::Context& ctx, std::int64_t telegram_user_id) {
  const long long key = telegram_user_id;
  return Admins(db_).One(ctx, "telegram_user_id", key);
}

void AdminTelegramBindingRepositoryImpl::Update(const shared::Context& ctx, const dt::AdminTelegramBinding& binding) {
  // As in the user update, ids and summary times are not listed; the summary times are left to the
  // two Record methods.
  Admins(db_).Update<dt::AdminBindingNotFoundError>(
      ctx, binding,
      {"telegram_username", "notify_node_offline", "notify_agent_offline", "notify_new_user", "notify_payment_success",
       "notify_daily_summary", "notify_weekly_summary", "offline_threshold_minutes", "updated_at"});
}

void AdminTelegramBindingRepositoryImpl::Delete(const shared::Context& ctx, std::uint64_t id) {
  Admins(db_).Delete<dt::AdminBindingNotFoundError>(ctx, id);
}

std::vector<dt::AdminTelegramBinding> AdminTelegramBindingRepositoryImpl::GetAll(const shared::Context& ctx) {
  // Includes bindings with every notification switched off; FindRecipients is the filtered
  // counterpart.
  return Admins(db_).Select(ctx, "1 = 1 ORDER BY id", "failed to list admin telegram bindings");
}

// Maps the alert kind to one flag column and returns the bindings that have it on. No time is
// checked, so calling it twice for one event gives the same recipients twice.
std::vector<dt::AdminTelegramBinding> AdminTelegramBindingRepositoryImpl::FindRecipients(const shared::Context& ctx,
                                                                                         dt::AdminAlertKind kind) {
  // Stays in force for a value that matches none of the cases, so flag is never null when the
  // query text is built.
  const char* flag = "notify_node_offline";
  switch (kind) {
    // Going offline and coming back share one flag: an administrator who turns off offline alerts
    // gets no recovery alert either. NodeOnline thus selects notify_node_offline = 1.
    case dt::AdminAlertKind::NodeOffline:
    case dt::AdminAlertKind::NodeOnline:
      flag = "notify_node_offline";
      break;
    case dt::AdminAlertKind::AgentOffline:
    case dt::AdminAlertKind::AgentOnline:
      flag = "notify_agent_offline";
      break;
    case dt::AdminAlertKind::NewUser:
      flag = "notify_new_user";
      break;
    case dt::AdminAlertKind::PaymentSuccess:
      flag = "notify_payment_success";
      break;
  }
  // The flag is joined into the SQL text, which works because it can only be one of the literals
  // above.
  return Admins(db_).Select(ctx, std::string(flag) + " = 1 ORDER BY id", "failed to find alert recipients");
}

std::vector<dt::AdminTelegramBinding> AdminTelegramBindingRepositoryImpl::FindBindingsForDailySummary(
    const shared::Context& ctx, shared::Instant cut) {
  // The caller's cut sets the period. A binding whose summary was never recorded is due at once.
  return Admins(db_).Due(ctx, "notify_daily_summary", "last_daily_summary_at", cut,
                         "failed to find bindings for daily summary");
}

std::vector<dt::AdminTelegramBinding> AdminTelegramBindingRepositoryImpl::FindBindingsForWeeklySummary(
    const shared::Context& ctx, shared::Instant cut) {
  // Daily and weekly summaries have separate flags and times, so one binding can be due for both
  // in the same run.
  return Admins(db_).Due(ctx, "notify_weekly_summary", "last_weekly_summary_at", cut,
                         "failed to find bindings for weekly summary");
}

void AdminTelegramBindingRepositoryImpl::RecordDailySummary(const shared::Context& ctx, std::uint64_t id,
                                                            shared::Instant at) {
  // Until this is called, FindBindingsForDailySummary goes on returning the binding for the same
  // cut.
  Admins(db_).Stamp(ctx, id, "last_daily_summary_at", at);
}

void AdminTelegramBindingRepositoryImpl::RecordWeeklySummary(const shared::Context& ctx, std::uint64_t id,
                                                             shared::Instant at) {
  Admins(db_).Stamp(ctx, id, "last_weekly_summary_at", at);
}

}  // namespace tavok::infrastructure::repository
