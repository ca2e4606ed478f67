/*
 * Applies one operation to many forward rules by calling the single-rule use cases in a loop, and
 * sorts the outcomes into succeeded and failed. Creation runs item by item with no shared
 * transaction, so earlier rules stay when a later one fails. Delete, status change and update
 * share another path: CheckSIDs screens the ids with one read, any failure there ends the request,
 * and RunAll then works through the passed ids inside one transaction. Failures of single items
 * come back as data in the result, while a wrong batch size, a failing id lookup or a broken text
 * rule is thrown.
 */
#include "internal/application/forward/usecases/batch_forward_rule_use_case.hpp"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/application/forward/usecases/forward_common.hpp"
#include "internal/shared/db/transaction.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::application::forward {

namespace errors = shared::errors;
using shared::logger::MakeFields;

namespace {

// What every item of a batch whose transaction failed without a failing
// item (the commit itself, or the transaction could not begin) reports.
constexpr const char* kTransactionFailed = "batch transaction failed, nothing was changed";

// Callers pass the raw request size, before duplicates are dropped: 100 entries pass, while 101
// copies of one id are refused although they name a single rule.
void ValidateBatchSize(std::size_t count, const std::string& item_name) {
  if (count == 0) throw errors::NewValidationError(item_name + " is required");
  if (count > kMaxBatchSize) {
    throw errors::NewValidationError("batch size exceeds limit of " + std::to_string(kMaxBatchSize));
  }
}

// Keeps the first appearance of each id and the request's order: a, b, a gives a, b. The set only
// answers whether an id was seen; iterating it instead would sort the ids.
std::vector<std::string> Distinct(const std::vector<std::string>& sids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& sid : sids) {
    if (seen.insert(sid).second) out.push_back(sid);
  }
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const BatchOperationErr& e) {
  j = nlohmann::ordered_json{{"id", e.ID}, {"reason", e.Reason}};
}

void to_json(nlohmann::ordered_json& j, const BatchOperationResult& r) {
  j = nlohmann::ordered_json::object();
  j["succeeded"] = r.Succeeded;
  if (!r.Failed.empty()) j["failed"] = r.Failed;
}

// The index ties each new id to the request entry it came from, since the client cannot know the
// id beforehand.
void to_json(nlohmann::ordered_json& j, const BatchCreateResponse& r) {
  j = nlohmann::ordered_json::object();
  // Made an array explicitly: a default-constructed JSON value would be written as null when no
  // creation succeeded.
  nlohmann::ordered_json succeeded = nlohmann::ordered_json::array();
  for (const auto& s : r.Succeeded) succeeded.push_back({{"index", s.Index}, {"id", s.ID}});
  j["succeeded"] = std::move(succeeded);
  if (!r.Failed.empty()) j["failed"] = r.Failed;
}

struct BatchForwardRuleUseCase::SIDCheck {
  std::vector<std::string> Passed;  // in request order, each once
  BatchOperationResult Result;      // Failed: the ids that did not pass
};

BatchForwardRuleUseCase::BatchForwardRuleUseCase(
    std::shared_ptr<domain::forward::Repository> rules, std::shared_ptr<CreateForwardRuleUseCase> create,
    std::shared_ptr<DeleteForwardRuleUseCase> remove, std::shared_ptr<EnableForwardRuleUseCase> enable,
    std::shared_ptr<DisableForwardRuleUseCase> disable, std::shared_ptr<UpdateForwardRuleUseCase> update,
    std::shared_ptr<shared::db::TransactionManager> tx, shared::logger::LoggerPtr log)
    : rules_(std::move(rules)),
      create_(std::move(create)),
      delete_(std::move(remove)),
      enable_(std::move(enable)),
      disable_(std::move(disable)),
      update_(std::move(update)),
      tx_(std::move(tx)),
      log_(shared::logger::Required(std::move(log), "BatchForwardRuleUseCase")) {}

// Loads the distinct ids with one query and gives each either to Passed or, with a reason, to
// Failed. It runs before the transaction, so a rule can still change or vanish before its item
// runs; that then surfaces as an item failure in RunAll. Without a user id the ownership test is
// skipped.
BatchForwardRuleUseCase::SIDCheck BatchForwardRuleUseCase::CheckSIDs(const Context& ctx,
                                                                     const std::vector<std::string>& sids,
                                                                     const std::optional<std::uint64_t>& user_id,
                                                                     const std::string& action) const {
  SIDCheck check;
  const std::vector<std::string> distinct = Distinct(sids);
  const auto rules = StoreStep(log_, "failed to batch get rules", MakeFields("count", distinct.size()),
                               "failed to get rules", [&] { return rules_->GetBySIDs(ctx, distinct); });
  for (const auto& sid : distinct) {
    const auto it = rules.find(sid);
    // The format is tested before the lookup result, so that a malformed id is told apart from a
    // well-formed one that no rule has.
    if (!HasIDPrefix(sid, "fr")) {
      check.Result.Failed.push_back({sid, "invalid forward rule ID format"});
    } else if (it == rules.end()) {
      check.Result.Failed.push_back({sid, "forward rule not found"});
    } else if (user_id && it->second.UserID() != user_id) {
      check.Result.Failed.push_back({sid, "not authorized to " + action + " this rule"});
    } else {
      check.Passed.push_back(sid);
    }
  }
  return check;
}

// Ends in one of three ways: all ids succeeded, one id failed and the others go unreported, or the
// transaction itself failed and every id is reported. With ids a, b, c and b failing, Succeeded is
// empty and Failed holds b alone: a was undone and c never ran.
void BatchForwardRuleUseCase::RunAll(const Context& ctx, const std::vector<std::string>& sids,
                                     const std::string& log_prefix, const std::string& verb,
                                     const std::function<void(const Context&, const std::string&)>& item,
                                     BatchOperationResult& result) const {
  // Both locals live outside the transaction's lambda, so the failing item is still known after
  // the exception has left it.
  std::optional<BatchOperationErr> failed_item;
  std::vector<std::string> done;
  try {
    tx_->RunInTransaction(ctx, [&](const Context& tx) {
      for (const auto& sid : sids) {
        try {
          item(tx, sid);
        } catch (...) {
          failed_item = BatchOperationErr{::tavok::shared::utils::Echo(sid), errors::Message(std::current_exception())};
          // Wrap rethrows with the rule named. The exception has to leave the lambda for the
          // transaction to roll back; swallowing it here would let the loop go on and count the id
          // as done.
          errors::Wrap("failed to " + verb + " rule " + ::tavok::shared::utils::Echo(sid));
        }
        done.push_back(sid);
      }
    });
    // Handed over after RunInTransaction has returned, so ids whose work was not committed never
    // reach the result.
    result.Succeeded = std::move(done);
  } catch (...) {
    // A text an item changes against its rule is a fault of the body, not
    // of the rule: the request is refused whole, naming the field.
    if (auto refused = errors::FindError<shared::utils::TextRuleError>(std::current_exception())) throw *refused;
    log_->Warn(log_prefix + " transaction rolled back", "error", std::current_exception());
    result.Succeeded.clear();
    if (failed_item) {
      result.Failed.push_back(*failed_item);
    } else {
      // Every item ran, yet none of it stands: each is reported, never a
      // success with nothing done.
      for (const auto& sid : sids) result.Failed.push_back({sid, kTransactionFailed});
    }
  }
}

BatchCreateResponse BatchForwardRuleUseCase::BatchCreate(const Context& ctx, const BatchCreateCommand& cmd) const {
  ValidateBatchSize(cmd.Rules.size(), "rules");
  log_->Info("batch creating forward rules (admin)", "count", cmd.Rules.size());
  BatchCreateResponse out;
  for (std::size_t i = 0; i < cmd.Rules.size(); ++i) {
    // Maps back to the client's numbering: with CmdIndices {0, 2}, Rules[1] is reported as index
    // 2. Past the end of CmdIndices the position in Rules is used.
    const int index = i < cmd.CmdIndices.size() ? cmd.CmdIndices[i] : static_cast<int>(i);
    const CreateForwardRuleCommand& rule = cmd.Rules[i];
    try {
      out.Succeeded.push_back({index, create_->Execute(ctx, rule).ID});
    } catch (...) {
      // A rule that was not created has no public id, so the failure carries its name, or for an
      // unnamed rule its position, such as "index_4".
      const std::string id = rule.Name.empty() ? "index_" + std::to_string(index) : rule.Name;
      out.Failed.push_back({id, errors::Message(std::current_exception())});
    }
  }
  log_->Info("batch create completed (admin)", "succeeded", out.Succeeded.size(), "failed", out.Failed.size());
  return out;
}

BatchOperationResult BatchForwardRuleUseCase::BatchDelete(const Context& ctx, const BatchDeleteCommand& cmd) const {
  ValidateBatchSize(cmd.RuleSIDs.size(), "rule_ids");
  log_->Info("batch deleting forward rules", "count", cmd.RuleSIDs.size(), "user_id", cmd.UserID.value_or(0));
  SIDCheck check = CheckSIDs(ctx, cmd.RuleSIDs, cmd.UserID, "delete");
  // Returns before a transaction is opened. The result lists the ids that failed the check; those
  // that passed appear in neither list, as nothing was done to them.
  if (!check.Result.Failed.empty()) {
    log_->Warn("batch delete aborted due to validation errors", "failed", check.Result.Failed.size());
    return check.Result;
  }
  BatchOperationResult result;
  // The item uses tx, not the outer ctx, so that its writes belong to the shared transaction. The
  // delete use case is handed no user id, so the ownership test in CheckSIDs has to come first.
  RunAll(
      ctx, check.Passed, "batch delete", "delete",
      [&](const Context& tx, const std::string& sid) { delete_->Execute(tx, sid); }, result);
  log_->Info("batch delete completed", "succeeded", result.Succeeded.size(), "failed", result.Failed.size());
  return result;
}

BatchOperationResult BatchForwardRuleUseCase::BatchToggleStatus(const Context& ctx,
                                                                const BatchToggleStatusCommand& cmd) const {
  ValidateBatchSize(cmd.RuleSIDs.size(), "rule_ids");
  const std::string word = cmd.Enable ? "enabling" : "disabling";
  const std::string verb = cmd.Enable ? "enable" : "disable";
  log_->Info("batch " + word + " forward rules", "count", cmd.RuleSIDs.size(), "user_id", cmd.UserID.value_or(0));
  // Both directions use "modify", so a foreign rule gives the same reason whether it was to be
  // enabled or disabled.
  SIDCheck check = CheckSIDs(ctx, cmd.RuleSIDs, cmd.UserID, "modify");
  if (!check.Result.Failed.empty()) {
    log_->Warn("batch " + word + " aborted due to validation errors", "failed", check.Result.Failed.size());
    return check.Result;
  }
  BatchOperationResult result;
  RunAll(
      ctx, check.Passed, "batch " + word, verb,
      [&](const Context& tx, const std::string& sid) {
        if (cmd.Enable) {
          enable_->Execute(tx, sid);
        } else {
          disable_->Execute(tx, sid);
        }
      },
      result);
  log_->Info("batch " + word + " completed", "succeeded", result.Succeeded.size(), "failed", result.Failed.size());
  return result;
}

BatchOperationResult BatchForwardRuleUseCase::BatchUpdate(const Context& ctx, const BatchUpdateCommand& cmd) const {
  ValidateBatchSize(cmd.Updates.size(), "updates");
  log_->Info("batch updating forward rules", "count", cmd.Updates.size(), "user_id", cmd.UserID.value_or(0));
  // A later item for a rule replaces an earlier one whole.
  std::map<std::string, BatchUpdateItem> items;
  // The map sorts by id, so the order of first appearance is kept apart. Updates a (name), b, a
  // (remark) run as a, b, and a gets the remark without the earlier name.
  std::vector<std::string> order;
  for (const auto& item : cmd.Updates) {
    // Has to precede the assignment below, whose operator[] inserts the key and would make every
    // id look already seen.
    if (!items.contains(item.RuleSID)) order.push_back(item.RuleSID);
    items[item.RuleSID] = item;
  }
  SIDCheck check = CheckSIDs(ctx, order, cmd.UserID, "update");
  if (!check.Result.Failed.empty()) {
    log_->Warn("batch update aborted due to validation errors", "failed", check.Result.Failed.size());
    return check.Result;
  }
  BatchOperationResult result;
  RunAll(
      ctx, check.Passed, "batch update", "update",
      [&](const Context& tx, const std::string& sid) {
        // at() cannot miss: the passed ids are a subset of order, and each id in order was made a
        // key of items.
        const BatchUpdateItem& item = items.at(sid);
        UpdateForwardRuleCommand u;
        u.ShortID = sid;
        u.UserID = cmd.UserID;
        u.Name = item.Name;
        u.Remark = item.Remark;
        u.SortOrder = item.SortOrder;
        u.AgentShortID = item.AgentShortID;
        u.ExitAgentShortID = item.ExitAgentShortID;
        update_->Execute(tx, u);
      },
      result);
  log_->Info("batch update completed", "succeeded", result.Succeeded.size(), "failed", result.Failed.size());
  return result;
}

}  // namespace tavok::application::forward
