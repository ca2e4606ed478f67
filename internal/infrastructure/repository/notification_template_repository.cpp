/*
 * Stores notification templates by mapping each entity to a row model, letting the shared
 * notification store helpers run the statement, and mapping the rows read back to entities.
 * Mapping runs in its own WrapErrors call beside the helper call, so a mapping failure and a
 * database failure carry different texts. The helpers read, count, update and delete live rows
 * only, those whose deleted_at is null. Create and Update also pass along the conflict error that
 * a refused duplicate type turns into.
 */
#include "internal/infrastructure/repository/notification_template_repository.hpp"

#include <utility>

#include "internal/infrastructure/persistence/models/notification_models.hpp"
#include "internal/infrastructure/repository/notification_store_support.hpp"
#include "internal/shared/db/store_call.hpp"

namespace tavok::infrastructure::repository {

namespace {

namespace db = shared::db;
namespace errors = shared::errors;
namespace store = notification_store;
using domain::notification::NotificationTemplate;
using domain::notification::Page;
using persistence::models::NotificationTemplateModel;

using persistence::models::NotificationTemplateColumns;

constexpr const char* kTemplateNotFound = "notification template not found";
constexpr const char* kMapRows = "failed to map notification template models to entities";

// A duplicate type is the conflict answer.
db::Duplicates TemplateTypeTaken(const std::string& type) {
  // The error is built before the statement runs, on each Create and Update, and travels as an
  // exception_ptr, so the store helper can raise it without knowing about templates.
  return db::Duplicates({}, std::make_exception_ptr(errors::NewConflictError("template already exists", type)));
}

}  // namespace

NotificationTemplateRepositoryImpl::NotificationTemplateRepositoryImpl(
    std::shared_ptr<db::Database> db, persistence::mappers::NotificationTemplateMapperImpl mapper)
    : db_(std::move(db)), mapper_(mapper) {}

// The caller's entity gets its id last, from the insert's answer. When mapping or the insert
// throws, tmpl is left without a new id.
void NotificationTemplateRepositoryImpl::Create(const shared::Context& ctx, NotificationTemplate& tmpl) {
  const NotificationTemplateModel m =
      errors::WrapErrors("failed to map notification template entity to model", [&] { return mapper_.ToModel(tmpl); });
  const std::uint64_t id =
      store::InsertOwn(ctx, db_, NotificationTemplateColumns(), m, "failed to create notification template",
                       TemplateTypeTaken(m.TemplateType));
  errors::WrapErrors("failed to set notification template ID", [&] { tmpl.SetID(id); });
}

std::optional<NotificationTemplate> NotificationTemplateRepositoryImpl::GetByID(const shared::Context& ctx,
                                                                                std::uint64_t id) {
  // The optional goes to the mapper as it is, so the answer for a missing row comes from ToEntity
  // and not from a check here.
  const std::optional<NotificationTemplateModel> row =
      store::SelectLiveByID(ctx, db_, NotificationTemplateColumns(), id, "failed to get notification template by ID");
  return errors::WrapErrors("failed to map notification template model to entity",
                            [&] { return mapper_.ToEntity(row); });
}

void NotificationTemplateRepositoryImpl::Update(const shared::Context& ctx, const NotificationTemplate& tmpl) {
  const NotificationTemplateModel m =
      errors::WrapErrors("failed to map notification template entity to model", [&] { return mapper_.ToModel(tmpl); });
  // UpdateLive takes the row by value and stamps UpdatedAt on its own copy, so tmpl still holds
  // the old time afterwards; a caller that needs the stored one must read the template again.
  store::UpdateLive(ctx, db_, NotificationTemplateColumns(), m, "failed to update notification template",
                    kTemplateNotFound, TemplateTypeTaken(m.TemplateType));
}

void NotificationTemplateRepositoryImpl::Delete(const shared::Context& ctx, std::uint64_t id) {
  // The row stays in the table with deleted_at set. A second Delete of the same id matches no live
  // row and throws the not-found error.
  store::SoftDelete(ctx, db_, NotificationTemplateColumns().Table(), id, "failed to delete notification template",
                    kTemplateNotFound);
}

std::optional<NotificationTemplate> NotificationTemplateRepositoryImpl::GetByTemplateType(
    const shared::Context& ctx, const domain::notification::valueobjects::TemplateType& type) {
  // soci::use refers to the variable it is given, so the text needs a name that lives until the
  // statement has run.
  const std::string value = type.String();
  // At most one live row has the type (unique index).
  const auto rows = store::SelectPage(ctx, db_, NotificationTemplateColumns(), "template_type = :type", 1, 0,
                                      "failed to get notification template by type", soci::use(value, "type"));
  if (rows.empty()) return std::nullopt;
  return errors::WrapErrors("failed to map notification template model to entity",
                            [&] { return mapper_.ToEntity(rows.front()); });
}

std::vector<NotificationTemplate> NotificationTemplateRepositoryImpl::ListEnabled(const shared::Context& ctx) {
  // Limit 0 and offset 0 add neither LIMIT nor OFFSET, so the whole set of enabled live templates
  // comes back, newest first.
  const auto rows = store::SelectPage(ctx, db_, NotificationTemplateColumns(), "enabled = 1", 0, 0,
                                      "failed to list enabled notification templates");
  return errors::WrapErrors(kMapRows, [&] { return mapper_.ToEntities(rows); });
}

// Total counts the live templates whatever the page: with 45 of them, limit 20 and offset 40 give
// 5 items and a Total of 45. Count and page are two separate statements, so a write between them
// can make the two disagree.
Page<NotificationTemplate> NotificationTemplateRepositoryImpl::List(const shared::Context& ctx, int limit, int offset) {
  Page<NotificationTemplate> page;
  page.Total =
      store::CountLive(ctx, db_, NotificationTemplateColumns().Table(), "", "failed to count notification templates");
  const auto rows = store::SelectPage(ctx, db_, NotificationTemplateColumns(), "", limit, offset,
                                      "failed to list notification templates");
  page.Items = errors::WrapErrors(kMapRows, [&] { return mapper_.ToEntities(rows); });
  return page;
}

}  // namespace tavok::infrastructure::repository
