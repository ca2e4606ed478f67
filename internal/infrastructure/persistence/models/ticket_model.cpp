/*
 * Maps tickets and ticket_comments to their model structs and fixes which columns can change once
 * a row exists. A ticket's content goes in with the insert, and later updates carry its progress:
 * status, assignee, times and version. A comment has insert columns only. The mode beside each
 * member is what enforces this, so changing a mode changes what an update stores.
 */
#include "internal/infrastructure/persistence/models/ticket_model.hpp"

namespace tavok::infrastructure::persistence::models {

namespace db = shared::db;

// priority, category, tags and the due time are insert-only, so changes to them in a loaded model
// are not saved by the update. For example, with Status and Priority both changed in the model,
// the update stores the new status and leaves the old priority in the row. Making one of them
// editable means giving its entry kWrite.
const db::Columns<TicketModel>& TicketColumns() {
  // Built once on first use and then shared by the callers.
  static const db::Columns<TicketModel> columns(std::string(TicketModel::TableName()),
                                                {
                                                    {"id", &TicketModel::ID, db::kReadOnly},
                                                    {"number", &TicketModel::Number, db::kInsert},
                                                    {"title", &TicketModel::Title, db::kInsert},
                                                    {"description", &TicketModel::Description, db::kInsert},
                                                    {"category", &TicketModel::Category, db::kInsert},
                                                    {"priority", &TicketModel::Priority, db::kInsert},
                                                    {"status", &TicketModel::Status, db::kWrite},
                                                    {"creator_id", &TicketModel::CreatorID, db::kInsert},
                                                    {"assignee_id", &TicketModel::AssigneeID, db::kWrite},
                                                    {"tags", &TicketModel::Tags, db::kInsert},
                                                    {"metadata", &TicketModel::Metadata, db::kInsert},
                                                    {"sla_due_time", &TicketModel::SLADueTime, db::kInsert},
                                                    {"response_time", &TicketModel::ResponseTime, db::kWrite},
                                                    {"resolved_time", &TicketModel::ResolvedTime, db::kWrite},
                                                    {"closed_at", &TicketModel::ClosedAt, db::kWrite},
                                                    {"version", &TicketModel::Version, db::kWrite},
                                                    {"created_at", &TicketModel::CreatedAt, db::kInsert},
                                                    {"updated_at", &TicketModel::UpdatedAt, db::kWrite},
                                                });
  return columns;
}

// No entry is marked kWrite, so this map gives an update nothing to store. The model has no
// version or update time for the same reason; both would be needed along with writable columns if
// comments were to become editable.
const db::Columns<TicketCommentModel>& TicketCommentColumns() {
  static const db::Columns<TicketCommentModel> columns(
      std::string(TicketCommentModel::TableName()), {
                                                        {"id", &TicketCommentModel::ID, db::kReadOnly},
                                                        {"ticket_id", &TicketCommentModel::TicketID, db::kInsert},
                                                        {"user_id", &TicketCommentModel::UserID, db::kInsert},
                                                        {"content", &TicketCommentModel::Content, db::kInsert},
                                                        {"is_internal", &TicketCommentModel::IsInternal, db::kInsert},
                                                        {"created_at", &TicketCommentModel::CreatedAt, db::kInsert},
                                                    });
  return columns;
}

}  // namespace tavok::infrastructure::persistence::models
