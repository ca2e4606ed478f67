/*
 * Maps announcements, notifications and notification templates to their tables, one shared column
 * list per table. Each list pairs a column name with a model field and a mark that says whether
 * the insert, the update or neither writes it. The three follow one pattern: the key is never
 * written, the creation time is written once, and the rest is rewritten by each full update. An
 * update therefore needs a model whose fields are all filled, normally one that was loaded first.
 */
#include "internal/infrastructure/persistence/models/notification_models.hpp"

namespace tavok::infrastructure::persistence::models {

namespace db = shared::db;

// The update stores ViewCount and Priority as the model holds them. It adds nothing to the view
// count, and a priority of 0 is written as 0, because the change from 0 to 3 belongs to
// BeforeCreate and so to the insert.
const db::Columns<AnnouncementModel>& AnnouncementColumns() {
  using M = AnnouncementModel;
  // The table name is spelled out here and again in AnnouncementModel::TableName(), so a rename
  // has to change both. deleted_at is kWrite: setting DeletedAt and saving marks the row deleted,
  // and saving a model with DeletedAt absent clears the mark.
  static const db::Columns<M> columns("announcements", {
                                                           {"id", &M::ID, db::kReadOnly},
                                                           {"title", &M::Title, db::kWrite},
                                                           {"content", &M::Content, db::kWrite},
                                                           {"type", &M::Type, db::kWrite},
                                                           {"status", &M::Status, db::kWrite},
                                                           {"creator_id", &M::CreatorID, db::kWrite},
                                                           {"priority", &M::Priority, db::kWrite},
                                                           {"scheduled_at", &M::ScheduledAt, db::kWrite},
                                                           {"expires_at", &M::ExpiresAt, db::kWrite},
                                                           {"view_count", &M::ViewCount, db::kWrite},
                                                           {"created_at", &M::CreatedAt, db::kInsert},
                                                           {"updated_at", &M::UpdatedAt, db::kWrite},
                                                           {"deleted_at", &M::DeletedAt, db::kWrite},
                                                       });
  return columns;
}

// Reading and archiving need no statement of their own: the caller changes ReadStatus or
// ArchivedAt and runs the ordinary update. The "unread" default comes from BeforeCreate, so an
// insert that skips it stores an empty status.
const db::Columns<NotificationModel>& NotificationColumns() {
  using M = NotificationModel;
  // Initialised on the first call; C++ makes concurrent first calls wait until the list is
  // complete, so callers need no lock to obtain it.
  static const db::Columns<M> columns("notifications", {
                                                           {"id", &M::ID, db::kReadOnly},
                                                           {"user_id", &M::UserID, db::kWrite},
                                                           {"type", &M::Type, db::kWrite},
                                                           {"title", &M::Title, db::kWrite},
                                                           {"content", &M::Content, db::kWrite},
                                                           {"related_id", &M::RelatedID, db::kWrite},
                                                           {"read_status", &M::ReadStatus, db::kWrite},
                                                           {"archived_at", &M::ArchivedAt, db::kWrite},
                                                           {"created_at", &M::CreatedAt, db::kInsert},
                                                           {"updated_at", &M::UpdatedAt, db::kWrite},
                                                           {"deleted_at", &M::DeletedAt, db::kWrite},
                                                       });
  return columns;
}

// The template model has no BeforeCreate, so the insert takes its fields as they stand. Enabled
// starts as true, which means a template that should begin switched off must be given false
// explicitly.
const db::Columns<NotificationTemplateModel>& NotificationTemplateColumns() {
  using M = NotificationTemplateModel;
  // Variables must be absent, not an empty string, when a template has no names, since both the
  // insert and the update write this column.
  static const db::Columns<M> columns("notification_templates", {
                                                                    {"id", &M::ID, db::kReadOnly},
                                                                    {"template_type", &M::TemplateType, db::kWrite},
                                                                    {"name", &M::Name, db::kWrite},
                                                                    {"title", &M::Title, db::kWrite},
                                                                    {"content", &M::Content, db::kWrite},
                                                                    {"variables", &M::Variables, db::kWrite},
                                                                    {"enabled", &M::Enabled, db::kWrite},
                                                                    {"created_at", &M::CreatedAt, db::kInsert},
                                                                    {"updated_at", &M::UpdatedAt, db::kWrite},
                                                                    {"deleted_at", &M::DeletedAt, db::kWrite},
                                                                });
  return columns;
}

}  // namespace tavok::infrastructure::persistence::models
