/*
 * Serves the plan routes by turning path, query and body into the queries and commands of the plan
 * use cases, and their results into JSON. Bodies are bound into request structs, each with a
 * schema that names its JSON keys and rules; Inputs and Limits then convert the nested parts.
 * Input that fails a check throws before a use case is called, and Respond encloses the work of
 * each handler method. The create and update bodies look alike but differ in one point: only the
 * update body can tell a field left out from one set to zero.
 */
#include "internal/interfaces/http/handlers/plan_handler.hpp"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/subscription/dto/subscription_dto.hpp"
#include "internal/interfaces/http/binding.hpp"
#include "internal/interfaces/http/handlers/handler_support.hpp"
#include "internal/interfaces/http/query_params.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

namespace subscription_app = application::subscription;
namespace subscription_dto = application::subscription::dto;
namespace errors = shared::errors;
using nlohmann::ordered_json;
using shared::utils::Schema;

// ---- request bodies of /plans

// A price as the plan routes take it; each element is checked by the use
// cases, not by the binding.
struct PricingOptionRequest {
  // The schema sets no rules for these four, so a key left out passes the binding with the default
  // shown here: an empty string, 0 or false.
  std::string BillingCycle;
  std::uint64_t Price = 0;
  std::string Currency;
  bool IsActive = false;
  static const Schema<PricingOptionRequest>& GetSchema();
};

// Apart from Limits, the fields are plain values, so a number left out of the body reaches the use
// case as 0, just like one sent as 0.
struct CreatePlanRequest {
  std::string Name;
  std::string Slug;
  std::string Description;
  std::string PlanType;
  // Kept as raw JSON because its keys are not fixed by the schema; Limits() checks that it is an
  // object.
  std::optional<nlohmann::json> Limits;
  std::uint64_t APIRateLimit = 0;
  std::uint64_t MaxUsers = 0;
  std::uint64_t MaxProjects = 0;
  bool IsPublic = false;
  std::int64_t SortOrder = 0;
  std::vector<PricingOptionRequest> Pricings;
  static const Schema<CreatePlanRequest>& GetSchema();
};

// Each field is optional so that one left out can be told from one set to 0, false or an empty
// text. Name, slug and plan type have no field here, so this route does not pass on a change to
// them.
struct UpdatePlanRequest {
  std::optional<std::string> Description;
  std::optional<nlohmann::json> Limits;
  std::optional<std::uint64_t> APIRateLimit;
  std::optional<std::uint64_t> MaxUsers;
  std::optional<std::uint64_t> MaxProjects;
  std::optional<bool> IsPublic;
  std::optional<std::int64_t> SortOrder;
  // The schema sets no minimum, so an empty list is passed on as an empty list, which is not the
  // same as no list.
  std::optional<std::vector<PricingOptionRequest>> Pricings;
  static const Schema<UpdatePlanRequest>& GetSchema();
};

struct UpdatePlanStatusRequest {
  std::string Status;
  static const Schema<UpdatePlanStatusRequest>& GetSchema();
};

const Schema<PricingOptionRequest>& PricingOptionRequest::GetSchema() {
  // The schema carries the name PricingOptionInput, not that of the struct.
  static const Schema<PricingOptionRequest> schema =
      Schema<PricingOptionRequest>("PricingOptionInput")
          .Field("billing_cycle", "BillingCycle", &PricingOptionRequest::BillingCycle, "")
          .Field("price", "Price", &PricingOptionRequest::Price, "")
          .Field("currency", "Currency", &PricingOptionRequest::Currency, "")
          .Field("is_active", "IsActive", &PricingOptionRequest::IsActive, "");
  return schema;
}

const Schema<CreatePlanRequest>& CreatePlanRequest::GetSchema() {
  // Pricings must hold at least one element, unlike in the update body. What an element contains
  // is not restricted by this schema.
  static const Schema<CreatePlanRequest> schema =
      Schema<CreatePlanRequest>("CreatePlanRequest")
          .Field("name", "Name", &CreatePlanRequest::Name, "required,nocontrol")
          .Field("slug", "Slug", &CreatePlanRequest::Slug, "required")
          .Field("description", "Description", &CreatePlanRequest::Description, "max=500,freetext")
          .Field("plan_type", "PlanType", &CreatePlanRequest::PlanType, "required,oneof=node forward hybrid")
          .Field("limits", "Limits", &CreatePlanRequest::Limits, "")
          .Field("api_rate_limit", "APIRateLimit", &CreatePlanRequest::APIRateLimit, "")
          .Field("max_users", "MaxUsers", &CreatePlanRequest::MaxUsers, "")
          .Field("max_projects", "MaxProjects", &CreatePlanRequest::MaxProjects, "")
          .Field("is_public", "IsPublic", &CreatePlanRequest::IsPublic, "")
          .Field("sort_order", "SortOrder", &CreatePlanRequest::SortOrder, "")
          .Field("pricings", "Pricings", &CreatePlanRequest::Pricings, "required,min=1");
  return schema;
}

const Schema<UpdatePlanRequest>& UpdatePlanRequest::GetSchema() {
  static const Schema<UpdatePlanRequest> schema =
      Schema<UpdatePlanRequest>("UpdatePlanRequest")
          .Field("description", "Description", &UpdatePlanRequest::Description, "max=500")
          .Field("limits", "Limits", &UpdatePlanRequest::Limits, "")
          .Field("api_rate_limit", "APIRateLimit", &UpdatePlanRequest::APIRateLimit, "")
          .Field("max_users", "MaxUsers", &UpdatePlanRequest::MaxUsers, "")
          .Field("max_projects", "MaxProjects", &UpdatePlanRequest::MaxProjects, "")
          .Field("is_public", "IsPublic", &UpdatePlanRequest::IsPublic, "")
          .Field("sort_order", "SortOrder", &UpdatePlanRequest::SortOrder, "")
          .Field("pricings", "Pricings", &UpdatePlanRequest::Pricings, "");
  return schema;
}

// The oneof rule is what lets UpdatePlanStatus treat any status other than "active" as "inactive".
// A third word added here needs its own branch there.
const Schema<UpdatePlanStatusRequest>& UpdatePlanStatusRequest::GetSchema() {
  static const Schema<UpdatePlanStatusRequest> schema =
      Schema<UpdatePlanStatusRequest>("UpdatePlanStatusRequest")
          .Field("status", "Status", &UpdatePlanStatusRequest::Status, "required,oneof=active inactive");
  return schema;
}

// The values are matched to PricingOptionInput by position, not by name, so their order must
// follow that struct's members. Order and duplicates of the list are kept as sent.
std::vector<subscription_dto::PricingOptionInput> Inputs(const std::vector<PricingOptionRequest>& requests) {
  std::vector<subscription_dto::PricingOptionInput> out;
  out.reserve(requests.size());
  for (const auto& r : requests) out.push_back({r.BillingCycle, r.Price, r.Currency, r.IsActive});
  return out;
}

// The limits object of a body; anything but an object is refused.
std::optional<domain::subscription::valueobjects::JSONMap> Limits(const std::optional<nlohmann::json>& limits) {
  // No limits and empty limits stay apart: a missing object gives nullopt, while {} gives an empty
  // map.
  if (!limits) return std::nullopt;
  if (!limits->is_object()) throw errors::NewValidationError("invalid plan limits: limits must be a JSON object");
  domain::subscription::valueobjects::JSONMap out;
  for (const auto& [key, value] : limits->items()) out[key] = value;
  return out;
}

}  // namespace

// ---- path and query

std::string ParsePlanSID(const Context& c) {
  std::string id = c.Param("id");
  if (id.empty()) throw errors::NewValidationError("Plan ID is required");
  // The search from position 0 compares the start of the text only. Both tests concern the form of
  // the id; whether such a plan exists is left to the use case.
  if (id.size() < 5 || id.rfind("plan_", 0) != 0) throw errors::NewValidationError("Invalid plan ID format");
  return id;
}

subscription_app::ListPlansQuery ParseListPlansQuery(const Context& c) {
  // Page and page size get their defaults first, so a query without parameters gives page 1 with
  // the default size.
  subscription_app::ListPlansQuery q;
  q.Page = 1;
  q.PageSize = kDefaultPageSize;
  if (auto text = c.Query("page")) {
    const auto value = PositiveNumber(*text);
    // Pages are counted in int by the list answer.
    if (!value || *value > std::numeric_limits<int>::max()) throw errors::NewValidationError("Invalid page parameter");
    q.Page = *value;
  }
  if (auto text = c.Query("page_size")) {
    const auto value = PositiveNumber(*text);
    if (!value) throw errors::NewValidationError("Invalid page_size parameter");
    // A size above the limit is lowered, not refused: with a limit of 100, page_size=500 reads as
    // 100, whereas a size that is no positive number is an error.
    q.PageSize = *value > kMaxPageSize ? kMaxPageSize : *value;
  }
  // An empty status counts as not given, and so does an empty plan_type below. Other words are
  // passed on without a check here.
  if (auto text = c.Query("status"); text && !text->empty()) q.Status = *text;
  if (auto text = c.Query("is_public")) {
    // The test after this asks whether a word could be read, not what it says, so a readable
    // "false" passes and filters for plans that are not public.
    q.IsPublic = ParseBoolWord(*text);
    if (!q.IsPublic) throw errors::NewValidationError("Invalid is_public parameter");
  }
  if (auto text = c.Query("plan_type"); text && !text->empty()) q.PlanType = *text;
  return q;
}

// ---- handler

PlanHandler::PlanHandler(UseCases use_cases, shared::logger::LoggerPtr log)
    : uc_(std::move(use_cases)), log_(shared::logger::Required(std::move(log), "PlanHandler")) {}

void PlanHandler::GetPublicPlans(Context& c) const {
  Respond(c, [&] { SuccessResponse(c, ListJSON(uc_.Public->Execute(c.Ctx()))); });
}

void PlanHandler::ListPlans(Context& c) const {
  Respond(c, [&] {
    // Kept in a variable because the answer repeats the page and size actually used, which may be
    // smaller than the size asked for.
    const subscription_app::ListPlansQuery query = ParseListPlansQuery(c);
    const subscription_app::ListPlansResult result = uc_.List->Execute(c.Ctx(), query);
    // The cast of the page keeps its value because ParseListPlansQuery has refused anything above
    // the largest int; the size is held to kMaxPageSize.
    ListSuccessResponse(c, ListJSON(result.Plans), result.Total, static_cast<int>(query.Page),
                        static_cast<int>(query.PageSize));
  });
}

void PlanHandler::GetPlan(Context& c) const {
  // The id is parsed as an argument, so a malformed one throws before the use case is called.
  Respond(c, [&] { SuccessResponse(c, ToJSON(uc_.Get->ExecuteBySID(c.Ctx(), ParsePlanSID(c)))); });
}

void PlanHandler::GetPlanPricings(Context& c) const {
  Respond(c, [&] {
    // Parsed outside Observed, so a malformed id does not produce the "failed to get plan
    // pricings" log entry.
    const std::string sid = ParsePlanSID(c);
    // A plan that is not there is the client's mistake, which the
    // request's own record carries.
    errors::Observed([&] { SuccessResponse(c, ListJSON(uc_.Pricings->Execute(c.Ctx(), {sid}))); },
                     errors::UnlessRefused(shared::logger::OnFailure(log_, "failed to get plan pricings", "plan_sid",
                                                                     shared::utils::Echo(sid))));
  });
}

void PlanHandler::CreatePlan(Context& c) const {
  Respond(c, [&] {
    CreatePlanRequest req;
    MustBindJSON(c, req);
    subscription_app::CreatePlanCommand cmd;
    cmd.Name = req.Name;
    cmd.Slug = req.Slug;
    cmd.Description = req.Description;
    cmd.PlanType = req.PlanType;
    // Throws when limits is not an object, which happens before Execute, so no plan is created
    // from such a body.
    cmd.Limits = Limits(req.Limits);
    cmd.APIRateLimit = req.APIRateLimit;
    cmd.MaxUsers = req.MaxUsers;
    cmd.MaxProjects = req.MaxProjects;
    cmd.IsPublic = req.IsPublic;
    cmd.SortOrder = req.SortOrder;
    cmd.Pricings = Inputs(req.Pricings);
    CreatedResponse(c, ToJSON(uc_.Create->Execute(c.Ctx(), cmd)), "Plan created successfully");
  });
}

void PlanHandler::UpdatePlanStatus(Context& c) const {
  Respond(c, [&] {
    const std::string sid = ParsePlanSID(c);  // before the body
    UpdatePlanStatusRequest req;
    MustBindJSON(c, req);
    // The schema has already limited the status to two words, so the else branch means "inactive".
    if (req.Status == "active") {
      uc_.Activate->Execute(c.Ctx(), sid);
      SuccessResponse(c, nullptr, "Plan activated successfully");
    } else {
      uc_.Deactivate->Execute(c.Ctx(), sid);
      SuccessResponse(c, nullptr, "Plan deactivated successfully");
    }
  });
}

void PlanHandler::UpdatePlan(Context& c) const {
  Respond(c, [&] {
    subscription_app::UpdatePlanCommand cmd;
    cmd.PlanSID = ParsePlanSID(c);  // before the body
    UpdatePlanRequest req;
    MustBindJSON(c, req);
    // The optionals are carried over as they are. A body of {"sort_order": 3} sets only SortOrder
    // besides the plan id and leaves the other fields of the command unset.
    cmd.Description = req.Description;
    cmd.Limits = Limits(req.Limits);
    cmd.APIRateLimit = req.APIRateLimit;
    cmd.MaxUsers = req.MaxUsers;
    cmd.MaxProjects = req.MaxProjects;
    cmd.SortOrder = req.SortOrder;
    cmd.IsPublic = req.IsPublic;
    // Assigned only when the list was sent, because converting a missing list to an empty one
    // would lose the difference between the two.
    if (req.Pricings) cmd.Pricings = Inputs(*req.Pricings);
    SuccessResponse(c, ToJSON(uc_.Update->Execute(c.Ctx(), cmd)), "Plan updated successfully");
  });
}

void PlanHandler::DeletePlan(Context& c) const {
  Respond(c, [&] {
    // The success message is reached only when Execute returns; if it throws, the error leaves
    // through Respond instead.
    uc_.Delete->Execute(c.Ctx(), ParsePlanSID(c));
    SuccessResponse(c, nullptr, "Plan deleted successfully");
  });
}

}  // namespace tavok::interfaces::http::handlers
