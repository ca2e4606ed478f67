/*
 * Builds the JSON form of the resource group answers through to_json overloads, which
 * nlohmann::json finds by argument-dependent lookup, also for the elements of a vector. Each
 * overload starts from a fresh ordered object, so keys appear in the order they are assigned here
 * and nothing already in j survives.
 */
#include "internal/application/resource/dto/resource_group_dto.hpp"

#include <nlohmann/json.hpp>

#include "internal/shared/utils/time_format.hpp"

namespace tavok::application::resource::dto {

using nlohmann::ordered_json;
using ::tavok::shared::utils::FormatRFC3339;

void to_json(ordered_json& j, const ResourceGroupResponse& r) {
  j = ordered_json::object();
  j["sid"] = r.SID;
  j["name"] = r.Name;
  // Carries the plan's public id. When the plan could not be looked up the key stays, with an
  // empty string.
  j["plan_id"] = r.PlanSID;
  if (!r.Description.empty()) j["description"] = r.Description;
  j["status"] = r.Status;
  j["created_at"] = FormatRFC3339(r.CreatedAt);
  j["updated_at"] = FormatRFC3339(r.UpdatedAt);
}

void to_json(ordered_json& j, const BatchOperationErr& e) {
  j = ordered_json::object();
  j["id"] = e.ID;
  j["reason"] = e.Reason;
}

void to_json(ordered_json& j, const BatchOperationResult& r) {
  j = ordered_json::object();
  j["succeeded"] = r.Succeeded;
  // The vector assignment runs the BatchOperationErr overload above for each entry, so a failed
  // entry becomes an object with id and reason.
  if (!r.Failed.empty()) j["failed"] = r.Failed;
}

void to_json(ordered_json& j, const NodeSummaryResponse& r) {
  j = ordered_json::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["status"] = r.Status;
  if (!r.GroupIDs.empty()) j["group_ids"] = r.GroupIDs;
  j["created_at"] = FormatRFC3339(r.CreatedAt);
}

void to_json(ordered_json& j, const ForwardAgentSummaryResponse& r) {
  j = ordered_json::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["status"] = r.Status;
  j["group_id"] = r.GroupID;
  j["created_at"] = FormatRFC3339(r.CreatedAt);
}

void to_json(ordered_json& j, const ForwardRuleSummaryResponse& r) {
  j = ordered_json::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["status"] = r.Status;
  j["protocol"] = r.Protocol;
  j["listen_port"] = r.ListenPort;
  j["sort_order"] = r.SortOrder;
  if (!r.GroupIDs.empty()) j["group_ids"] = r.GroupIDs;
  j["created_at"] = FormatRFC3339(r.CreatedAt);
}

}  // namespace tavok::application::resource::dto
