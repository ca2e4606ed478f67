/*
 * Maps announcements between domain entities and table models and leaves most of the SQL to the
 * shared notification_store helpers; only the view counter has a statement of its own. Each
 * mapping step is wrapped with its own message, so a mapping failure can be told from a database
 * failure. The object keeps nothing between calls but the database handle and the mapper.
 */
#include "internal/infrastructure/repository/announcement_repository.hpp"

#include <utility>

#include "internal/infrastructure/persistence/models/notification_models.hpp"
#include "internal/infrastructure/repository/notification_store_support.hpp"
#include "internal/shared/db/store_call.hpp"

namespace tavok::infrastructure::repository {

namespace {

namespace db = shared::db;
namespace errors = shared::errors;
namespace store = notification_store;
using domain::notification::Announcement;
using domain::notification::Page;
using persistence::models::AnnouncementModel;

using persistence::models::AnnouncementColumns;

constexpr const char* kAnnouncementNotFound = "announcement not found";

}  // namespace

AnnouncementRepositoryImpl::AnnouncementRepositoryImpl(std::shared_ptr<db::Database> db,
                                                       persistence::mappers::AnnouncementMapperImpl mapper)
    : db_(std::move(db)), mapper_(mapper) {}

// BeforeCreate works on the model, not on the entity, so what it fills in does not come back to
// the caller; only the new id does.
void AnnouncementRepositoryImpl::Create(const shared::Context& ctx, Announcement& announcement) {
  AnnouncementModel m =
      errors::WrapErrors("failed to map announcement entity to model", [&] { return mapper_.ToModel(announcement); });
  m.BeforeCreate();
  const std::uint64_t id = store::InsertOwn(ctx, db_, AnnouncementColumns(), m, "failed to create announcement");
  // The row is already written at this point, so an error from SetID does not mean that nothing
  // was stored.
  errors::WrapErrors("failed to set announcement ID", [&] { announcement.SetID(id); });
}

std::optional<Announcement> AnnouncementRepositoryImpl::GetByID(const shared::Context& ctx, std::uint64_t id) {
  // The optional goes to the mapper as it is, so a missing row needs no branch here.
  const std::optional<AnnouncementModel> row =
      store::SelectLiveByID(ctx, db_, AnnouncementColumns(), id, "failed to get announcement by ID");
  return errors::WrapErrors("failed to map announcement model to entity", [&] { return mapper_.ToEntity(row); });
}

void AnnouncementRepositoryImpl::Update(const shared::Context& ctx, const Announcement& announcement) {
  // The entity is mapped while the arguments are evaluated, so a mapping error is thrown before
  // the update starts.
  store::UpdateLive(
      ctx, db_, AnnouncementColumns(),
      errors::WrapErrors("failed to map announcement entity to model", [&] { return mapper_.ToModel(announcement); }),
      "failed to update announcement", kAnnouncementNotFound);
}

void AnnouncementRepositoryImpl::Delete(const shared::Context& ctx, std::uint64_t id) {
  store::SoftDelete(ctx, db_, AnnouncementColumns().Table(), id, "failed to delete announcement",
                    kAnnouncementNotFound);
}

Page<Announcement> AnnouncementRepositoryImpl::List(const shared::Context& ctx, int limit, int offset) {
  Page<Announcement> page;
  // Total counts the live rows, not those of the page: with 25 rows, limit 10 and offset 20, it is
  // 25 while Items holds five. Count and page are separate reads, so a write between them can make
  // them disagree.
  page.Total = store::CountLive(ctx, db_, AnnouncementColumns().Table(), "", "failed to count announcements");
  const auto rows =
      store::SelectPage(ctx, db_, AnnouncementColumns(), "", limit, offset, "failed to list announcements");
  page.Items =
      errors::WrapErrors("failed to map announcement models to entities", [&] { return mapper_.ToEntities(rows); });
  return page;
}

// The specification is tested in memory on the rows of one page. Limit and offset therefore count
// rows read, not rows that match: if 4 of 10 rows read satisfy it, 4 are kept.
Page<Announcement> AnnouncementRepositoryImpl::FindBySpecification(
    const shared::Context& ctx, const domain::notification::Specification<Announcement>& spec, int limit, int offset) {
  const auto rows = store::SelectPage(ctx, db_, AnnouncementColumns(), "", limit, offset,
                                      "failed to find announcements by specification");
  const std::vector<Announcement> all =
      errors::WrapErrors("failed to map announcement models to entities", [&] { return mapper_.ToEntities(rows); });
  return store::KeepSatisfying(all, spec);
}

void AnnouncementRepositoryImpl::IncrementViewCount(const shared::Context& ctx, std::uint64_t id) {
  // soci::use binds by reference and by exact type, so the id is copied into a type SOCI knows, in
  // a variable that outlives the statement.
  const unsigned long long key = id;
  long long matched = db::Execute("failed to increment view count", [&] {
    db::Conn conn = db::SessionFor(ctx, db_, db::Tx::Own);
    // The database does the addition, so concurrent views are not lost: two calls on a count of 7
    // give 9. On its own session, the increment stays even if the caller's transaction rolls back.
    return db::Exec(*conn, "UPDATE announcements SET view_count = view_count + 1 WHERE id = :id AND deleted_at IS NULL",
                    soci::use(key, "id"));
  });
  // No match means that the id is unknown or its row is soft-deleted. The throw stands outside
  // Execute, so it does not pass through the handling of database errors.
  if (matched == 0) throw errors::NewNotFoundError(kAnnouncementNotFound);
}

Page<Announcement> AnnouncementRepositoryImpl::FindByStatus(
    const shared::Context& ctx, const domain::notification::valueobjects::AnnouncementStatus& status, int limit,
    int offset) {
  // Both queries bind this string by reference, so it must be a named local that lives until the
  // second one is done.
  const std::string value = status.String();
  Page<Announcement> page;
  // The condition and the bound value must stay the same as in the page query below, or Total
  // would describe another set than Items.
  page.Total = store::CountLive(ctx, db_, AnnouncementColumns().Table(), "status = :status",
                                "failed to count announcements by status", soci::use(value, "status"));
  const auto rows = store::SelectPage(ctx, db_, AnnouncementColumns(), "status = :status", limit, offset,
                                      "failed to find announcements by status", soci::use(value, "status"));
  page.Items =
      errors::WrapErrors("failed to map announcement models to entities", [&] { return mapper_.ToEntities(rows); });
  return page;
}

}  // namespace tavok::infrastructure::repository
