/*
 * Converts resource group rows to domain groups and back, singly or as a list. The list form calls
 * the single form, so a failure there carries both prefixes, the row id outermost.
 */
#include "internal/infrastructure/persistence/mappers/resource_group_mapper.hpp"

#include <string>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::persistence::mappers {

namespace errors = shared::errors;
namespace dr = domain::resource;

dr::ResourceGroupPtr ResourceGroupToEntity(const models::ResourceGroupModel& m) {
  return errors::WrapErrors("failed to reconstruct resource group entity", [&] {
    // The values are matched by position, so their order must follow the parameter's member order;
    // swapping two text columns such as SID and Name could still compile.
    return dr::ReconstructResourceGroup(
        {m.ID, m.SID, m.Name, m.PlanID, m.Description, m.Status, m.CreatedAt, m.UpdatedAt, m.Version});
  });
}

models::ResourceGroupModel ResourceGroupToModel(const dr::ResourceGroup& g) {
  models::ResourceGroupModel m;
  m.ID = g.ID();
  m.SID = g.SID();
  m.Name = g.Name();
  m.PlanID = g.PlanID();
  m.Description = g.Description();
  m.Status = g.Status().String();
  m.CreatedAt = g.CreatedAt();
  m.UpdatedAt = g.UpdatedAt();
  m.Version = g.Version();
  return m;
}

std::vector<dr::ResourceGroupPtr> ResourceGroupsToEntities(const std::vector<models::ResourceGroupModel>& rows) {
  std::vector<dr::ResourceGroupPtr> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // A bad row 7 reads "failed to map model ID 7: failed to reconstruct resource group entity:
    // ...", and no partial list is returned.
    out.push_back(errors::WrapErrors("failed to map model ID " + std::to_string(row.ID),
                                     [&] { return ResourceGroupToEntity(row); }));
  }
  return out;
}

}  // namespace tavok::infrastructure::persistence::mappers
