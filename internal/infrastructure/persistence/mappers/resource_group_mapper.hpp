#pragma once

#include <vector>

#include "internal/domain/resource/resource_group.hpp"
#include "internal/infrastructure/persistence/models/resource_group_model.hpp"

namespace tavok::infrastructure::persistence::mappers {

// A row as a group: "failed to reconstruct resource group entity: ..."
// around the group's own refusal (an unknown status, say).
domain::resource::ResourceGroupPtr ResourceGroupToEntity(const models::ResourceGroupModel& model);
// Every field of the group; deleted_at empty.
models::ResourceGroupModel ResourceGroupToModel(const domain::resource::ResourceGroup& group);
// In order; the first row that fails ends the call: "failed to map model ID
// <id>: ...".
std::vector<domain::resource::ResourceGroupPtr> ResourceGroupsToEntities(
    const std::vector<models::ResourceGroupModel>& models);

}  // namespace tavok::infrastructure::persistence::mappers
