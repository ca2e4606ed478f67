#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/application/forward/usecases/create_forward_rule_use_case.hpp"
#include "internal/application/forward/usecases/rule_state_use_cases.hpp"
#include "internal/application/forward/usecases/update_forward_rule_use_case.hpp"

namespace tavok::application::forward {

// Most items one batch may name.
inline constexpr std::size_t kMaxBatchSize = 100;

struct BatchOperationErr {
  std::string ID;      // rule public id, or the item's name / "index_<n>" for creation
  std::string Reason;  // the failure's text
};

// JSON: "succeeded" always (a list, [] when empty), "failed" only when it
// holds something.
struct BatchOperationResult {
  std::vector<std::string> Succeeded;
  std::vector<BatchOperationErr> Failed;
};

struct BatchCreateResult {
  int Index = 0;  // position in the client's request
  std::string ID;
};

struct BatchCreateResponse {
  std::vector<BatchCreateResult> Succeeded;
  std::vector<BatchOperationErr> Failed;
};

void to_json(nlohmann::ordered_json& j, const BatchOperationErr& e);
void to_json(nlohmann::ordered_json& j, const BatchOperationResult& r);
void to_json(nlohmann::ordered_json& j, const BatchCreateResponse& r);

struct BatchCreateCommand {
  std::vector<CreateForwardRuleCommand> Rules;
  // Entry i: the request position of Rules[i] (i when missing).
  std::vector<int> CmdIndices;
};

struct BatchDeleteCommand {
  std::vector<std::string> RuleSIDs;
  std::optional<std::uint64_t> UserID;  // only this user's rules
};

struct BatchToggleStatusCommand {
  std::vector<std::string> RuleSIDs;
  bool Enable = false;
  std::optional<std::uint64_t> UserID;
};

struct BatchUpdateItem {
  std::string RuleSID;
  std::optional<std::string> Name;
  std::optional<std::string> Remark;
  std::optional<std::int64_t> SortOrder;
  std::optional<std::string> AgentShortID;
  std::optional<std::string> ExitAgentShortID;
};

struct BatchUpdateCommand {
  std::vector<BatchUpdateItem> Updates;
  std::optional<std::uint64_t> UserID;
};

// One operation on up to 100 rules, each item through its single-rule use
// case. Creation takes every item on its own. Delete, status change and
// update test every public id first (one bad id: nothing is done), then run
// all items in one transaction: the first failing item undoes the batch,
// and so does a commit that fails, whose items are all reported failed. An
// update item whose changed text breaks its rule refuses the whole request
// (shared::utils::TextRuleError, 400 naming the field).
// Agents hear only of changes that were committed.
class BatchForwardRuleUseCase {
 public:
  BatchForwardRuleUseCase(std::shared_ptr<domain::forward::Repository> rules,
                          std::shared_ptr<CreateForwardRuleUseCase> create,
                          std::shared_ptr<DeleteForwardRuleUseCase> remove,
                          std::shared_ptr<EnableForwardRuleUseCase> enable,
                          std::shared_ptr<DisableForwardRuleUseCase> disable,
                          std::shared_ptr<UpdateForwardRuleUseCase> update,
                          std::shared_ptr<shared::db::TransactionManager> tx, shared::logger::LoggerPtr log);

  BatchCreateResponse BatchCreate(const Context& ctx, const BatchCreateCommand& cmd) const;
  BatchOperationResult BatchDelete(const Context& ctx, const BatchDeleteCommand& cmd) const;
  BatchOperationResult BatchToggleStatus(const Context& ctx, const BatchToggleStatusCommand& cmd) const;
  BatchOperationResult BatchUpdate(const Context& ctx, const BatchUpdateCommand& cmd) const;

 private:
  struct SIDCheck;
  SIDCheck CheckSIDs(const Context& ctx, const std::vector<std::string>& sids,
                     const std::optional<std::uint64_t>& user_id, const std::string& action) const;
  // Runs each passed id in one transaction; fills the result.
  void RunAll(const Context& ctx, const std::vector<std::string>& sids, const std::string& log_prefix,
              const std::string& verb, const std::function<void(const Context&, const std::string&)>& item,
              BatchOperationResult& result) const;

  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<CreateForwardRuleUseCase> create_;
  std::shared_ptr<DeleteForwardRuleUseCase> delete_;
  std::shared_ptr<EnableForwardRuleUseCase> enable_;
  std::shared_ptr<DisableForwardRuleUseCase> disable_;
  std::shared_ptr<UpdateForwardRuleUseCase> update_;
  std::shared_ptr<shared::db::TransactionManager> tx_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::application::forward
