/*
 * Carries out the create, get, list, update, status and delete operations on resource groups,
 * using repositories passed in at construction. Operations on an existing group load it through
 * detail::MustGetGroup, change the object in memory and then store it, so a refusal before the
 * store leaves the saved group untouched. Repository failures are captured, logged with their
 * context and rethrown wrapped in the words of the step. Looking up the plan's public id for an
 * answer is the exception: there a failure is logged as a warning and the id is left empty. The
 * use cases keep no state of their own between calls.
 */
#include "internal/application/resource/usecases/resource_group_use_cases.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "internal/domain/forward/repository.hpp"
#include "internal/domain/resource/errors.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::application::resource {

namespace {

namespace dr = domain::resource;
namespace sub = domain::subscription;
namespace errors = shared::errors;
using shared::logger::LoggerPtr;

// The values fill the response by position, so their order here must follow that of the response's
// members. The caller supplies the plan's public id because the group holds only the internal plan
// id.
dto::ResourceGroupResponse ResponseOf(const dr::ResourceGroup& g, std::string plan_sid) {
  return {g.SID(), g.Name(), std::move(plan_sid), g.Description(), g.Status().String(), g.CreatedAt(), g.UpdatedAt()};
}

// The public id of the group's plan; empty, never a failure, when the plan
// cannot be read or is gone.
std::string PlanSIDOf(sub::PlanRepository& plans, const Context& ctx, std::uint64_t plan_id, const LoggerPtr& log) {
  sub::PlanPtr plan;
  // A failure stops here because callers already hold a loaded group, and update and status change
  // have already saved it. Throwing would report a stored change as failed.
  if (auto failure = errors::Capture([&] { plan = plans.GetByID(ctx, plan_id); })) {
    log->Warn("failed to get plan for SID lookup", "error", failure, "plan_id", plan_id);
    return {};
  }
  // A null plan means the read worked but found nothing, which gives the empty id without a
  // warning.
  return plan ? plan->SID() : std::string();
}

// Saves the group, logging the failure under `message`.
void Save(dr::Repository& groups, const Context& ctx, const dr::ResourceGroup& g, const LoggerPtr& log,
          const char* message) {
  // `message` reaches only the log. The caller sees the same wrapped text whether a rename or a
  // status change was being saved.
  if (auto failure = errors::Capture([&] { groups.Update(ctx, g); })) {
    log->Error(message, "error", failure, "id", g.ID(), "sid", g.SID());
    errors::Wrap("failed to update resource group", failure);
  }
}

}  // namespace

namespace detail {

// `sid_key` is the log field under which the id is recorded, so a caller can name the id in its
// own terms.
dr::ResourceGroupPtr MustGetGroup(dr::Repository& groups, const Context& ctx, std::string_view sid,
                                  const LoggerPtr& log, std::string_view sid_key) {
  dr::ResourceGroupPtr group;
  if (auto failure = errors::Capture([&] { group = groups.GetBySID(ctx, sid); })) {
    log->Error("failed to get resource group by SID", "error", failure, std::string(sid_key), std::string(sid));
    errors::Wrap("failed to get resource group", failure);
  }
  // Tested after the failure branch, so a failed read is never reported as a missing group. This
  // refusal is thrown unwrapped and without a log line.
  if (!group) throw dr::ErrGroupNotFound();
  return group;
}

}  // namespace detail

// ---------------------------------------------------------------- create

CreateResourceGroupUseCase::CreateResourceGroupUseCase(std::shared_ptr<dr::Repository> groups,
                                                       std::shared_ptr<sub::PlanRepository> plans, LoggerPtr logger)
    : groups_(std::move(groups)),
      plans_(std::move(plans)),
      log_(::tavok::shared::logger::Required(std::move(logger), "CreateResourceGroupUseCase")) {}

// Resolves the plan, checks the name, builds the entity and stores it, in that order. Create is
// the only write, so each earlier refusal leaves nothing behind.
dto::ResourceGroupResponse CreateResourceGroupUseCase::Execute(const Context& ctx,
                                                               const CreateResourceGroupRequest& req) const {
  sub::PlanPtr plan;
  if (auto failure = errors::Capture([&] { plan = plans_->GetBySID(ctx, req.PlanSID); })) {
    log_->Error("failed to get plan by SID", "error", failure, "plan_sid", ::tavok::shared::utils::Echo(req.PlanSID));
    errors::Wrap("failed to get plan", failure);
  }
  // The plan's internal id is needed to build the group, so a missing plan must stop the call
  // here. It counts as invalid input, since the id came from the request.
  if (!plan) {
    log_->Warn("plan not found by SID", "plan_sid", ::tavok::shared::utils::Echo(req.PlanSID));
    throw errors::NewUntypedError(errors::ErrorType::Validation, "plan not found");
  }

  bool taken = false;
  if (auto failure = errors::Capture([&] { taken = groups_->ExistsByName(ctx, req.Name); })) {
    log_->Error("failed to check resource group name existence", "error", failure, "name",
                ::tavok::shared::utils::Echo(req.Name));
    errors::Wrap("failed to check name existence", failure);
  }
  if (taken) throw dr::ErrGroupNameExists();

  dr::ResourceGroupPtr group;
  // Building the entity can itself refuse the values, and such a refusal leaves wrapped, before
  // the repository is asked to store anything.
  if (auto failure = errors::Capture([&] { group = dr::NewResourceGroup(req.Name, plan->ID(), req.Description); })) {
    log_->Error("failed to create resource group entity", "error", failure);
    errors::Wrap("failed to create resource group", failure);
  }
  if (auto failure = errors::Capture([&] { groups_->Create(ctx, *group); })) {
    log_->Error("failed to save resource group", "error", failure);
    errors::Wrap("failed to save resource group", failure);
  }
  log_->Info("resource group created successfully", "id", group->ID(), "sid", group->SID(), "name", group->Name(),
             "plan_id", plan->ID());
  // The plan is already in hand, so its public id is taken directly and PlanSIDOf's second read is
  // avoided.
  return ResponseOf(*group, plan->SID());
}

// ---------------------------------------------------------------- get

GetResourceGroupUseCase::GetResourceGroupUseCase(std::shared_ptr<dr::Repository> groups,
                                                 std::shared_ptr<sub::PlanRepository> plans, LoggerPtr logger)
    : groups_(std::move(groups)),
      plans_(std::move(plans)),
      log_(::tavok::shared::logger::Required(std::move(logger), "GetResourceGroupUseCase")) {}

dto::ResourceGroupResponse GetResourceGroupUseCase::ExecuteBySID(const Context& ctx, std::string_view sid) const {
  const dr::ResourceGroupPtr group = detail::MustGetGroup(*groups_, ctx, sid, log_);
  // An unreadable plan does not fail the get: the group is still answered, with an empty plan id.
  return ResponseOf(*group, PlanSIDOf(*plans_, ctx, group->PlanID(), log_));
}

// ---------------------------------------------------------------- list

ListResourceGroupsUseCase::ListResourceGroupsUseCase(std::shared_ptr<dr::Repository> groups,
                                                     std::shared_ptr<sub::PlanRepository> plans, LoggerPtr logger)
    : groups_(std::move(groups)),
      plans_(std::move(plans)),
      log_(::tavok::shared::logger::Required(std::move(logger), "ListResourceGroupsUseCase")) {}

// Turns the plan's public id into the internal one the filter needs, reads one page of groups,
// then maps their internal plan ids back to public ones for the answer.
dto::ListResourceGroupsResponse ListResourceGroupsUseCase::Execute(const Context& ctx,
                                                                   const ListResourceGroupsRequest& req) const {
  dr::ListFilter filter;
  filter.Page = req.Page;
  filter.PageSize = req.PageSize;
  // An absent id and an empty one both mean no plan filter, and neither costs a plan lookup.
  if (req.PlanSID && !req.PlanSID->empty()) {
    sub::PlanPtr plan;
    if (auto failure = errors::Capture([&] { plan = plans_->GetBySID(ctx, *req.PlanSID); })) {
      log_->Error("failed to get plan by SID", "error", failure, "plan_sid",
                  ::tavok::shared::utils::Echo(*req.PlanSID));
      errors::Wrap("failed to get plan", failure);
    }
    if (plan) filter.PlanID = plan->ID();
  }
  filter.Status = req.Status;

  dr::GroupPage page;
  if (auto failure = errors::Capture([&] { page = groups_->List(ctx, filter); })) {
    log_->Error("failed to list resource groups", "error", failure);
    errors::Wrap("failed to list resource groups", failure);
  }

  // Collects each plan id once, in order of first appearance: groups on plans 7, 3, 7 give 7, 3.
  // Groups sharing a plan therefore add nothing to the query.
  std::vector<std::uint64_t> plan_ids;
  for (const auto& g : page.Groups) {
    if (std::find(plan_ids.begin(), plan_ids.end(), g->PlanID()) == plan_ids.end()) plan_ids.push_back(g->PlanID());
  }
  std::map<std::uint64_t, std::string> plan_sids;
  // An empty page has no plans to resolve, so the query is skipped.
  if (!plan_ids.empty()) {
    if (auto failure = errors::Capture([&] {
          for (const auto& plan : plans_->GetByIDs(ctx, plan_ids)) plan_sids[plan->ID()] = plan->SID();
        })) {
      log_->Warn("failed to get plans for SID lookup", "error", failure);
      // The failure may come after some entries were stored. Clearing them leaves all items with
      // an empty plan id instead of a mix of filled and empty ones.
      plan_sids.clear();
    }
  }

  dto::ListResourceGroupsResponse out;
  out.Items.reserve(page.Groups.size());
  for (const auto& g : page.Groups) {
    // A plan the query did not return has no entry. If ids 7 and 3 were asked for and only 7 came
    // back, groups on plan 3 are listed with an empty plan id.
    const auto it = plan_sids.find(g->PlanID());
    out.Items.push_back(ResponseOf(*g, it == plan_sids.end() ? std::string() : it->second));
  }
  out.Total = page.Total;
  // Page and size repeat the request as it was given, so a request with page 0 is answered with
  // page 0. Only the total comes from the repository.
  out.Page = req.Page;
  out.PageSize = req.PageSize;
  return out;
}

// ---------------------------------------------------------------- update

UpdateResourceGroupUseCase::UpdateResourceGroupUseCase(std::shared_ptr<dr::Repository> groups,
                                                       std::shared_ptr<sub::PlanRepository> plans, LoggerPtr logger)
    : groups_(std::move(groups)),
      plans_(std::move(plans)),
      log_(::tavok::shared::logger::Required(std::move(logger), "UpdateResourceGroupUseCase")) {}

// Checks both texts first, then applies the changes to the loaded group and saves once, so a
// refused name also keeps the new description from being stored.
dto::ResourceGroupResponse UpdateResourceGroupUseCase::ExecuteBySID(const Context& ctx, std::string_view sid,
                                                                    const UpdateResourceGroupRequest& req) const {
  const dr::ResourceGroupPtr group = detail::MustGetGroup(*groups_, ctx, sid, log_);
  // Both checks compare against the stored texts, so they must run before UpdateName and
  // UpdateDescription replace those texts in the group.
  shared::utils::CheckChangedText(shared::utils::TextRule::Name, "name", req.Name, group->Name());
  shared::utils::CheckChangedText(shared::utils::TextRule::FreeText, "description", req.Description,
                                  group->Description());
  if (req.Name) {
    bool taken = false;
    if (auto failure = errors::Capture([&] { taken = groups_->ExistsByName(ctx, *req.Name); })) {
      log_->Error("failed to check name existence", "error", failure);
      errors::Wrap("failed to check name existence", failure);
    }
    // The group's own name is not taken from it.
    if (taken && *req.Name != group->Name()) throw dr::ErrGroupNameExists();
    // Must follow the test above, which needs the old name: after the rename the two names would
    // be equal and a name taken by another group would pass.
    errors::WrapErrors("failed to update name", [&] { group->UpdateName(*req.Name); });
  }
  // A present but empty description is passed on like any other; only an absent one is skipped.
  if (req.Description) group->UpdateDescription(*req.Description);
  // Save throws on failure, so the success log and the answer below follow only a stored change.
  Save(*groups_, ctx, *group, log_, "failed to update resource group");
  log_->Info("resource group updated successfully", "id", group->ID(), "sid", group->SID());
  return ResponseOf(*group, PlanSIDOf(*plans_, ctx, group->PlanID(), log_));
}

// ---------------------------------------------------------------- status

UpdateResourceGroupStatusUseCase::UpdateResourceGroupStatusUseCase(std::shared_ptr<dr::Repository> groups,
                                                                   std::shared_ptr<sub::PlanRepository> plans,
                                                                   LoggerPtr logger)
    : groups_(std::move(groups)),
      plans_(std::move(plans)),
      log_(::tavok::shared::logger::Required(std::move(logger), "UpdateResourceGroupStatusUseCase")) {}

dto::ResourceGroupResponse UpdateResourceGroupStatusUseCase::ActivateBySID(const Context& ctx,
                                                                           std::string_view sid) const {
  return Change(ctx, sid, true);
}

dto::ResourceGroupResponse UpdateResourceGroupStatusUseCase::DeactivateBySID(const Context& ctx,
                                                                             std::string_view sid) const {
  return Change(ctx, sid, false);
}

// Shared path of ActivateBySID and DeactivateBySID, which differ only in the flag: load, switch,
// save, answer.
dto::ResourceGroupResponse UpdateResourceGroupStatusUseCase::Change(const Context& ctx, std::string_view sid,
                                                                    bool activate) const {
  const dr::ResourceGroupPtr group = detail::MustGetGroup(*groups_, ctx, sid, log_);
  // An exception thrown by the group here is not captured or wrapped; it goes straight to the
  // caller and Save is not reached.
  activate ? group->Activate() : group->Deactivate();
  Save(*groups_, ctx, *group, log_, "failed to update resource group status");
  log_->Info(activate ? "resource group activated" : "resource group deactivated", "id", group->ID(), "sid",
             group->SID());
  return ResponseOf(*group, PlanSIDOf(*plans_, ctx, group->PlanID(), log_));
}

// ---------------------------------------------------------------- delete

DeleteResourceGroupUseCase::DeleteResourceGroupUseCase(std::shared_ptr<dr::Repository> groups,
                                                       std::shared_ptr<domain::forward::Repository> rules,
                                                       std::shared_ptr<shared::db::TransactionManager> tx,
                                                       LoggerPtr logger)
    : groups_(std::move(groups)),
      rules_(std::move(rules)),
      tx_(std::move(tx)),
      log_(::tavok::shared::logger::Required(std::move(logger), "DeleteResourceGroupUseCase")) {}

// The group is loaded before the transaction starts, so an unknown id is refused without opening
// one. The loaded object also supplies the internal id that both steps inside need.
void DeleteResourceGroupUseCase::ExecuteBySID(const Context& ctx, std::string_view sid) const {
  const dr::ResourceGroupPtr group = detail::MustGetGroup(*groups_, ctx, sid, log_);
  // Both repository calls must be given the inner `tx` context, not the outer `ctx`, to take part
  // in the transaction. A wrapped failure thrown from either step leaves the lambda as an
  // exception, which keeps the two from being committed separately.
  tx_->RunInTransaction(ctx, [&](const Context& tx) {
    // The rule repository may be null; the cleanup is then skipped and the group is still deleted.
    if (rules_) {
      std::int64_t changed = 0;
      if (auto failure = errors::Capture([&] { changed = rules_->RemoveGroupIDFromAllRules(tx, group->ID()); })) {
        log_->Error("failed to clean up forward rule group references", "error", failure, "group_id", group->ID(),
                    "group_sid", group->SID());
        errors::Wrap("failed to clean up forward rule group references", failure);
      }
      if (changed > 0) {
        log_->Info("cleaned up forward rule group references", "group_id", group->ID(), "group_sid", group->SID(),
                   "affected_rules", changed);
      }
    }
    if (auto failure = errors::Capture([&] { groups_->Delete(tx, group->ID()); })) {
      log_->Error("failed to delete resource group", "error", failure, "id", group->ID(), "sid", group->SID());
      errors::Wrap("failed to delete resource group", failure);
    }
  });
  // Reached only when the transaction returned without throwing. The group object is still held in
  // memory, so its ids can be logged after the deletion.
  log_->Info("resource group deleted successfully", "id", group->ID(), "sid", group->SID());
}

}  // namespace tavok::application::resource
