/*
 * Stores user notifications and reads them back, translating between domain entities and table
 * models with the mapper. Single-row writes, counts and pages go through the shared
 * notification_store helpers, while the read marks and the bulk inserts issue their own
 * statements. Both bulk inserts run inside one transaction, so a failure part way leaves none of
 * their rows behind. Mapping steps are wrapped separately from the database calls, so an error
 * text shows which of the two failed.
 */
#include "internal/infrastructure/repository/notification_repository.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/infrastructure/persistence/models/notification_models.hpp"
#include "internal/infrastructure/repository/notification_store_support.hpp"
#include "internal/shared/db/store_call.hpp"

namespace tavok::infrastructure::repository {

namespace {

namespace db = shared::db;
namespace errors = shared::errors;
namespace store = notification_store;
using domain::notification::Notification;
using domain::notification::Page;
using persistence::models::NotificationModel;

using persistence::models::NotificationColumns;

constexpr const char* kNotificationNotFound = "notification not found";
// Both conditions carry the :user_id placeholder, so every statement built with them has to bind a
// value under that name.
constexpr const char* kByUser = "user_id = :user_id";
constexpr const char* kUnreadOfUser = "user_id = :user_id AND read_status = 'unread'";

// User ids per statement of a copy insert.
constexpr std::size_t kCopyBatch = 100;

}  // namespace

NotificationRepositoryImpl::NotificationRepositoryImpl(std::shared_ptr<db::Database> db,
                                                       persistence::mappers::NotificationMapperImpl mapper)
    : db_(std::move(db)), mapper_(mapper) {}

void NotificationRepositoryImpl::Create(const shared::Context& ctx, Notification& notification) {
  NotificationModel m =
      errors::WrapErrors("failed to map notification entity to model", [&] { return mapper_.ToModel(notification); });
  // Has to run before the insert, since the row is written from the model as it stands then. Only
  // the new id goes back into the entity afterwards.
  m.BeforeCreate();
  const std::uint64_t id = store::InsertOwn(ctx, db_, NotificationColumns(), m, "failed to create notification");
  errors::WrapErrors("failed to set notification ID", [&] { notification.SetID(id); });
}

std::optional<Notification> NotificationRepositoryImpl::GetByID(const shared::Context& ctx, std::uint64_t id) {
  // An absent row is not handled here: the empty optional is passed on to the mapper and comes
  // back as an empty result.
  const std::optional<NotificationModel> row =
      store::SelectLiveByID(ctx, db_, NotificationColumns(), id, "failed to get notification by ID");
  return errors::WrapErrors("failed to map notification model to entity", [&] { return mapper_.ToEntity(row); });
}

void NotificationRepositoryImpl::Update(const shared::Context& ctx, const Notification& notification) {
  // The entity is mapped while the arguments are evaluated, so a mapping failure throws before the
  // store is touched.
  store::UpdateLive(
      ctx, db_, NotificationColumns(),
      errors::WrapErrors("failed to map notification entity to model", [&] { return mapper_.ToModel(notification); }),
      "failed to update notification", kNotificationNotFound);
}

void NotificationRepositoryImpl::Delete(const shared::Context& ctx, std::uint64_t id) {
  store::SoftDelete(ctx, db_, NotificationColumns().Table(), id, "failed to delete notification",
                    kNotificationNotFound);
}

Page<Notification> NotificationRepositoryImpl::ListByUserID(const shared::Context& ctx, std::uint64_t user_id,
                                                            int limit, int offset) {
  // SOCI binds by reference, so the value needs a named local that lives until both statements
  // have run.
  const unsigned long long key = user_id;
  Page<Notification> page;
  // The total uses the same condition as the page and ignores limit and offset, so it covers the
  // user's whole list. Count and page are separate statements: a notification arriving between
  // them can show up in one and not in the other.
  page.Total = store::CountLive(ctx, db_, NotificationColumns().Table(), kByUser, "failed to count notifications",
                                soci::use(key, "user_id"));
  const auto rows = store::SelectPage(ctx, db_, NotificationColumns(), kByUser, limit, offset,
                                      "failed to list notifications by user ID", soci::use(key, "user_id"));
  page.Items =
      errors::WrapErrors("failed to map notification models to entities", [&] { return mapper_.ToEntities(rows); });
  return page;
}

Page<Notification> NotificationRepositoryImpl::ListUnreadByUserID(const shared::Context& ctx, std::uint64_t user_id,
                                                                  int limit, int offset) {
  const unsigned long long key = user_id;
  Page<Notification> page;
  // Goes through CountUnread so that the total of this list and the separately requested unread
  // count follow one condition.
  page.Total = CountUnread(ctx, user_id);
  const auto rows = store::SelectPage(ctx, db_, NotificationColumns(), kUnreadOfUser, limit, offset,
                                      "failed to list unread notifications by user ID", soci::use(key, "user_id"));
  page.Items =
      errors::WrapErrors("failed to map notification models to entities", [&] { return mapper_.ToEntities(rows); });
  return page;
}

std::int64_t NotificationRepositoryImpl::CountUnread(const shared::Context& ctx, std::uint64_t user_id) {
  const unsigned long long key = user_id;
  return store::CountLive(ctx, db_, NotificationColumns().Table(), kUnreadOfUser,
                          "failed to count unread notifications", soci::use(key, "user_id"));
}

void NotificationRepositoryImpl::MarkAsRead(const shared::Context& ctx, std::uint64_t id) {
  const unsigned long long key = id;
  const std::string now = db::ToDBTime(store::StoreNow());
  // The WHERE does not test read_status, so a notification that is already read is still selected
  // and gets a new updated_at. A missing or deleted one gives zero rows, which becomes the
  // not-found error below.
  long long matched = db::Execute("failed to mark notification as read", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    return db::Exec(*conn,
                    "UPDATE notifications SET read_status = 'read', updated_at = :now "
                    "WHERE id = :id AND deleted_at IS NULL",
                    soci::use(now, "now"), soci::use(key, "id"));
  });
  if (matched == 0) throw errors::NewNotFoundError(kNotificationNotFound);
}

std::int64_t NotificationRepositoryImpl::MarkAllAsRead(const shared::Context& ctx, std::uint64_t user_id) {
  const unsigned long long key = user_id;
  const std::string now = db::ToDBTime(store::StoreNow());
  // Here only unread rows are touched, so notifications read earlier keep their updated_at. Zero
  // is an ordinary result, meaning the user had nothing unread, and is returned instead of raising
  // an error.
  return db::Execute("failed to mark all notifications as read", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    return db::Exec(*conn,
                    "UPDATE notifications SET read_status = 'read', updated_at = :now "
                    "WHERE user_id = :user_id AND read_status = 'unread' AND deleted_at IS NULL",
                    soci::use(now, "now"), soci::use(key, "user_id"));
  });
}

void NotificationRepositoryImpl::BulkCreate(const shared::Context& ctx, std::vector<Notification>& notifications) {
  if (notifications.empty()) return;
  std::vector<NotificationModel> models = errors::WrapErrors("failed to map notification entities to models",
                                                             [&] { return mapper_.ToModels(notifications); });
  // Ids are gathered here and handed to the entities only after the transaction has returned. If
  // an insert throws, no entity is left carrying the id of a row that was rolled back.
  std::vector<unsigned long long> ids;
  ids.reserve(models.size());
  db::Execute("failed to bulk create notifications", [&] {
    db::TransactionManager(db_).RunInTransaction(ctx, [&](const shared::Context& tx) {
      db::Conn conn = db::SessionFor(tx, db_, db::Tx::Join);
      // Rows go in one at a time because each entity needs its own id. LastInsertId reports on the
      // latest insert of this connection, so it has to follow its InsertRow directly and on the
      // same session.
      for (NotificationModel& m : models) {
        m.BeforeCreate();
        db::InsertRow(*conn, NotificationColumns(), m);
        ids.push_back(db::LastInsertId(*conn));
      }
    });
  });
  // Pairs by position: ids[i] belongs to notifications[i], which relies on ToModels returning one
  // model per entity in the same order.
  for (std::size_t i = 0; i < notifications.size(); ++i) {
    errors::WrapErrors("failed to set notification ID", [&] { notifications[i].SetID(ids[i]); });
  }
}

// Writes one copy of the prototype per entry of user_ids and returns the number of rows stored.
// The prototype's own recipient is not used, and the new ids are not reported. Nothing removes
// duplicates, so a user id listed twice gets two copies.
std::int64_t NotificationRepositoryImpl::BulkCreateCopies(const shared::Context& ctx, const Notification& prototype,
                                                          const std::vector<std::uint64_t>& user_ids) {
  if (user_ids.empty()) return 0;
  NotificationModel m =
      errors::WrapErrors("failed to map notification entity to model", [&] { return mapper_.ToModel(prototype); });
  m.BeforeCreate();
  const std::string created_at = db::ToDBTime(m.CreatedAt);
  const std::string updated_at = db::ToDBTime(m.UpdatedAt);
  // The 0 is only a filler for the bound variable: when there is no related id the indicator makes
  // the column NULL, so no row ends up pointing at id 0.
  const unsigned long long related_id = m.RelatedID.value_or(0);
  soci::indicator related_ind = m.RelatedID ? soci::i_ok : soci::i_null;
  // The copies differ only in their recipient: the shared values are bound
  // once per statement and the recipients arrive as one JSON array.
  const std::string sql =
      "INSERT INTO notifications (user_id, type, title, content, related_id, read_status, created_at, updated_at) "
      "SELECT r.user_id, :type, :title, :content, :related_id, :read_status, :created_at, :updated_at "
      "FROM JSON_TABLE(:user_ids, '$[*]' COLUMNS (seq FOR ORDINALITY, user_id BIGINT UNSIGNED PATH '$')) AS r "
      "ORDER BY r.seq";
  std::int64_t stored = 0;
  db::Execute("failed to bulk create notifications", [&] {
    db::TransactionManager(db_).RunInTransaction(ctx, [&](const shared::Context& tx) {
      db::Conn conn = db::SessionFor(tx, db_, db::Tx::Join);
      // With 250 recipients the statements cover positions 0 to 99, 100 to 199 and 200 to 249; min
      // keeps the last slice within the list. All slices share the one transaction.
      for (std::size_t start = 0; start < user_ids.size(); start += kCopyBatch) {
        const std::size_t end = std::min(user_ids.size(), start + kCopyBatch);
        const std::string batch =
            nlohmann::json(std::vector<std::uint64_t>(user_ids.begin() + static_cast<std::ptrdiff_t>(start),
                                                      user_ids.begin() + static_cast<std::ptrdiff_t>(end)))
                .dump();
        stored += db::Exec(*conn, sql, soci::use(m.Type, "type"), soci::use(m.Title, "title"),
                           soci::use(m.Content, "content"), soci::use(related_id, related_ind, "related_id"),
                           soci::use(m.ReadStatus, "read_status"), soci::use(created_at, "created_at"),
                           soci::use(updated_at, "updated_at"), soci::use(batch, "user_ids"));
      }
    });
  });
  return stored;
}

Page<Notification> NotificationRepositoryImpl::FindBySpecification(
    const shared::Context& ctx, const domain::notification::Specification<Notification>& spec, int limit, int offset) {
  // The specification is not translated to SQL: one page of rows is read first and the
  // specification is then applied to the entities in memory. limit and offset therefore count
  // stored rows, not matches, so a page of 20 rows may yield fewer than 20 items.
  const auto rows = store::SelectPage(ctx, db_, NotificationColumns(), "", limit, offset,
                                      "failed to find notifications by specification");
  const std::vector<Notification> all =
      errors::WrapErrors("failed to map notification models to entities", [&] { return mapper_.ToEntities(rows); });
  return store::KeepSatisfying(all, spec);
}

}  // namespace tavok::infrastructure::repository
