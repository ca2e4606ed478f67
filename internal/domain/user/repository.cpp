/*
 * Converts the user list filter to and from JSON under the same eight keys, so a written filter
 * reads back with equal values.
 */
#include "internal/domain/user/repository.hpp"

#include <nlohmann/json.hpp>

namespace tavok::domain::user {

void to_json(nlohmann::json& j, const ListFilter& filter) {
  j = nlohmann::json{{"page", filter.Page},        {"page_size", filter.PageSize}, {"email", filter.Email},
                     {"name", filter.Name},        {"status", filter.Status},      {"role", filter.Role},
                     {"order_by", filter.OrderBy}, {"order", filter.Order}};
}

void from_json(const nlohmann::json& j, ListFilter& filter) {
  // Resetting first means a key missing from the JSON gives the field's default, not a leftover
  // from the caller's object. A key that is present with the wrong type, such as text for "page",
  // throws.
  filter = ListFilter{};
  if (j.contains("page")) j.at("page").get_to(filter.Page);
  if (j.contains("page_size")) j.at("page_size").get_to(filter.PageSize);
  if (j.contains("email")) j.at("email").get_to(filter.Email);
  if (j.contains("name")) j.at("name").get_to(filter.Name);
  if (j.contains("status")) j.at("status").get_to(filter.Status);
  if (j.contains("role")) j.at("role").get_to(filter.Role);
  if (j.contains("order_by")) j.at("order_by").get_to(filter.OrderBy);
  if (j.contains("order")) j.at("order").get_to(filter.Order);
}

}  // namespace tavok::domain::user
