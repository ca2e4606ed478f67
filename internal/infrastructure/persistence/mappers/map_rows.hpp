#pragma once

#include <string>
#include <vector>

#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::persistence::mappers {

// Each row mapped in order by `to_entity`; the first row that fails ends the
// whole call with "failed to map model ID <id>: <cause>".
template <typename Entity, typename Model, typename ToEntity>
std::vector<Entity> MapRows(const std::vector<Model>& models, ToEntity&& to_entity) {
  std::vector<Entity> out;
  out.reserve(models.size());
  for (const Model& m : models) {
    try {
      out.push_back(to_entity(m));
    } catch (const std::exception&) {
      ::tavok::shared::errors::Wrap("failed to map model ID " + std::to_string(m.ID));
    }
  }
  return out;
}

}  // namespace tavok::infrastructure::persistence::mappers
