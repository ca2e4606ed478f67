/*
 * Supplies the insert defaults of a plan and the column lists for plans and their prices. A new
 * plan goes through BeforeCreate and is then written through PlanColumns; prices have their own
 * list and no defaulting step. In both lists the marks separate a row's fixed identity from the
 * values that can be edited, and the deletion time is only read.
 */
#include "internal/infrastructure/persistence/models/plan_model.hpp"

namespace tavok::infrastructure::persistence::models {

namespace db = shared::db;

// Zero and empty count as not given, so an insert that runs this cannot store a limit of 0:
// MaxUsers 0 becomes 1, while 5 stays 5. NodeLimit, SortOrder and IsPublic are left alone, because
// an absent limit, order 0 and a non-public plan are meaningful values.
void PlanModel::BeforeCreate() {
  if (Status.empty()) Status = "active";
  if (PlanType.empty()) PlanType = "node";
  if (APIRateLimit == 0) APIRateLimit = 60;
  if (MaxUsers == 0) MaxUsers = 1;
  if (MaxProjects == 0) MaxProjects = 1;
  // Gives a new row a version above the zero value, while a version already set by the caller is
  // kept.
  if (Version == 0) Version = 1;
}

const db::Columns<PlanModel>& PlanColumns() {
  // deleted_at is kReadOnly, so setting DeletedAt on the model and saving it does not delete the
  // plan; the deletion needs a statement of its own. The same holds for prices below, but not for
  // the notification tables, whose update writes that column.
  static const db::Columns<PlanModel> columns(std::string(PlanModel::TableName()),
                                              {
                                                  {"id", &PlanModel::ID, db::kReadOnly},
                                                  {"sid", &PlanModel::SID, db::kInsert},
                                                  {"name", &PlanModel::Name, db::kWrite},
                                                  {"slug", &PlanModel::Slug, db::kInsert},
                                                  {"plan_type", &PlanModel::PlanType, db::kInsert},
                                                  {"description", &PlanModel::Description, db::kWrite},
                                                  {"status", &PlanModel::Status, db::kWrite},
                                                  {"limits", &PlanModel::Limits, db::kWrite},
                                                  {"api_rate_limit", &PlanModel::APIRateLimit, db::kWrite},
                                                  {"max_users", &PlanModel::MaxUsers, db::kWrite},
                                                  {"max_projects", &PlanModel::MaxProjects, db::kWrite},
                                                  {"node_limit", &PlanModel::NodeLimit, db::kInsert},
                                                  {"is_public", &PlanModel::IsPublic, db::kWrite},
                                                  {"sort_order", &PlanModel::SortOrder, db::kWrite},
                                                  {"metadata", &PlanModel::Metadata, db::kWrite},
                                                  {"version", &PlanModel::Version, db::kWrite},
                                                  {"created_at", &PlanModel::CreatedAt, db::kInsert},
                                                  {"updated_at", &PlanModel::UpdatedAt, db::kWrite},
                                                  {"deleted_at", &PlanModel::DeletedAt, db::kReadOnly},
                                              });
  return columns;
}

// Plan, billing cycle and currency are fixed at the insert, so an update can change what a price
// costs but not what it applies to. IsActive starts as false and nothing here raises it, so a new
// price is stored inactive unless the caller sets the flag.
const db::Columns<PlanPricingModel>& PlanPricingColumns() {
  static const db::Columns<PlanPricingModel> columns(
      std::string(PlanPricingModel::TableName()), {
                                                      {"id", &PlanPricingModel::ID, db::kReadOnly},
                                                      {"sid", &PlanPricingModel::SID, db::kInsert},
                                                      {"plan_id", &PlanPricingModel::PlanID, db::kInsert},
                                                      {"billing_cycle", &PlanPricingModel::BillingCycle, db::kInsert},
                                                      {"price", &PlanPricingModel::Price, db::kWrite},
                                                      {"currency", &PlanPricingModel::Currency, db::kInsert},
                                                      {"is_active", &PlanPricingModel::IsActive, db::kWrite},
                                                      {"created_at", &PlanPricingModel::CreatedAt, db::kInsert},
                                                      {"updated_at", &PlanPricingModel::UpdatedAt, db::kWrite},
                                                      {"deleted_at", &PlanPricingModel::DeletedAt, db::kReadOnly},
                                                  });
  return columns;
}

}  // namespace tavok::infrastructure::persistence::models
