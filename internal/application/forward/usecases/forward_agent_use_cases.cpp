/*
 * Creates, updates, deletes, enables and disables forward agents, and hands out their tokens and
 * install commands. A change to an existing agent starts by loading it by public id, and any new
 * values are set on the object in memory before a single repository write. Revocation,
 * disconnection, invalidation and notices to other agents follow only after that write, so a
 * failed one leaves them undone. A token needed later is derived again from the agent's id and
 * nonce and checked against the stored hash; the token query and the install command share that
 * step.
 */
#include "internal/application/forward/usecases/forward_agent_use_cases.hpp"

#include <chrono>
#include <stdexcept>

#include "internal/application/common/services/agent_token_checks.hpp"
#include "internal/application/forward/usecases/forward_common.hpp"
#include "internal/domain/forward/valueobjects/blocked_protocols.hpp"
#include "internal/domain/forward/valueobjects/port_range.hpp"
#include "internal/shared/id/id.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::application::forward {

namespace errors = shared::errors;
namespace vo = domain::forward::valueobjects;
using shared::logger::MakeFields;

namespace {

// "[a b c]".
std::string Bracketed(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    // The refused names are caller text, so each one goes through Echo before it enters an error
    // message.
    out += ::tavok::shared::utils::Echo(names[i]);
  }
  return out + "]";
}

// Gathers all unknown names before refusing, so the caller sees every mistake at once next to the
// accepted list. Both create and update run it ahead of NewBlockedProtocols.
void CheckBlockedProtocols(const std::vector<std::string>& names) {
  const auto invalid = vo::ValidateBlockedProtocols(names);
  if (!invalid.empty()) {
    throw errors::NewValidationError("invalid blocked protocols: " + Bracketed(invalid) +
                                     ", valid protocols are: " + Bracketed(vo::ValidBlockedProtocolNames()));
  }
}

// Turns a parse failure into a validation error that carries the parser's own text. Callers handle
// empty text themselves and do not call this for it, because there it means that no range was
// given.
std::optional<vo::PortRange> ParseRange(const std::string& text) {
  try {
    return vo::ParsePortRange(text);
  } catch (const std::exception& e) {
    throw errors::NewValidationError(std::string("invalid allowed port range: ") + e.what());
  }
}

// The agent's token derived again from its row, when it still matches the
// stored hash.
std::optional<std::string> CurrentToken(const domain::forward::AgentTokenGenerator& tokens, const ForwardAgent& agent) {
  const domain::forward::AgentToken token = tokens.Generate(agent.SID(), agent.TokenNonce());
  // Without this test a caller could be handed a derived token that the agent's own verification
  // refuses. An empty optional tells callers that no usable token can be shown.
  if (!agent.VerifyAPIToken(token.PlainToken)) return std::nullopt;
  return token.PlainToken;
}

}  // namespace

// Wraps the text in single quotes, inside which a POSIX shell expands nothing. Empty text becomes
// a pair of quotes and so still counts as one argument.
std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
      // quote added and the string opened again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Accepts only text that starts with a lowercase http or https scheme, holds no space or control
// character and names something before any port or path. The general URL test comes last.
bool IsServerURL(std::string_view text) {
  if (!(text.starts_with("http://") || text.starts_with("https://"))) return false;
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
  // would pass for control characters in the comparison with 0x20.
  for (const unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  // The prefix test guarantees that a double slash exists, and the first one belongs to the
  // scheme, so the rest begins where the host should. A rest of ":8080" or "/x" has no host and is
  // refused.
  const std::string_view rest = text.substr(text.find("//") + 2);
  if (rest.empty() || rest.front() == '/' || rest.front() == ':') return false;
  return shared::utils::IsURL(text);
}

// ---- create

CreateForwardAgentUseCase::CreateForwardAgentUseCase(std::shared_ptr<domain::forward::AgentRepository> agents,
                                                     std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens,
                                                     shared::logger::LoggerPtr log)
    : agents_(std::move(agents)),
      tokens_(std::move(tokens)),
      log_(shared::logger::Required(std::move(log), "CreateForwardAgentUseCase")) {}

// Tests the input, builds the agent in memory and inserts it once at the end, so any refusal on
// the way leaves nothing stored.
dto::CreateForwardAgentResult CreateForwardAgentUseCase::Execute(const Context& ctx,
                                                                 const CreateForwardAgentCommand& cmd) const {
  log_->Info("executing create forward agent use case", "name", cmd.Name);
  if (cmd.Name.empty()) {
    log_->Warn("invalid create forward agent command", "error", "agent name is required");
    throw errors::NewValidationError("agent name is required");
  }
  const bool exists =
      errors::WrapErrors("failed to check existing agent", [&] { return agents_->ExistsByName(ctx, cmd.Name); });
  if (exists) throw errors::NewConflictError("agent name already exists", cmd.Name);
  // Range and protocols are tested before an id is drawn or a token issued, so a malformed request
  // is turned away early.
  std::optional<vo::PortRange> range;
  if (!cmd.AllowedPortRange.empty()) range = ParseRange(cmd.AllowedPortRange);
  if (!cmd.BlockedProtocols.empty()) CheckBlockedProtocols(cmd.BlockedProtocols);

  // The id is drawn outside Mutate on purpose. Failing to generate one is the server's problem,
  // and inside the block below it would be reported as the client's mistake.
  const std::string sid =
      errors::WrapErrors("failed to create forward agent", [] { return shared::id::NewForwardAgentID(); });
  // Optional because the agent is built inside the lambda and has to outlive it; if construction
  // is refused, the exception leaves Execute before the agent is read.
  std::optional<ForwardAgent> agent;
  // What the agent refuses here is its name or an address: the client's
  // mistake.
  Mutate([&] {
    agent = domain::forward::NewForwardAgent(
        cmd.Name, cmd.PublicAddress, cmd.TunnelAddress, cmd.Remark, [&] { return sid; },
        domain::forward::IssueWith(tokens_));
  });
  if (range) {
    try {
      // The text has already parsed, but the agent may still refuse the range; that refusal gets
      // the same wording as a parse error.
      agent->SetAllowedPortRange(range);
    } catch (const std::exception& e) {
      throw errors::NewValidationError(std::string("invalid allowed port range: ") + e.what());
    }
  }
  if (!cmd.BlockedProtocols.empty()) agent->SetBlockedProtocols(vo::NewBlockedProtocols(cmd.BlockedProtocols));
  if (cmd.SortOrder) agent->UpdateSortOrder(*cmd.SortOrder);

  StoreStep(log_, "failed to save forward agent", MakeFields("name", cmd.Name), "failed to save forward agent",
            [&] { agents_->Create(ctx, *agent); });
  log_->Info("forward agent created successfully", "id", agent->SID(), "name", agent->Name());

  dto::CreateForwardAgentResult out;
  out.ID = agent->SID();
  out.Name = agent->Name();
  out.PublicAddress = agent->PublicAddress();
  out.TunnelAddress = agent->TunnelAddress();
  // The plain token can be read here because it was issued on this very object. For an agent
  // loaded from the repository the queries below go through CurrentToken instead.
  out.Token = agent->GetAPIToken();
  out.Status = agent->Status().String();
  out.Remark = agent->Remark();
  out.CreatedAt = shared::utils::FormatRFC3339Seconds(agent->CreatedAt());
  return out;
}

// ---- update

UpdateForwardAgentUseCase::UpdateForwardAgentUseCase(std::shared_ptr<domain::forward::AgentRepository> agents,
                                                     std::shared_ptr<ResourceGroupLookup> groups,
                                                     std::shared_ptr<AgentAddressChangeNotifier> address_notifier,
                                                     std::shared_ptr<AgentConfigChangeNotifier> config_notifier,
                                                     TaskRunner run, shared::logger::LoggerPtr log)
    : agents_(std::move(agents)),
      groups_(std::move(groups)),
      address_notifier_(std::move(address_notifier)),
      config_notifier_(std::move(config_notifier)),
      run_(std::move(run)),
      log_(shared::logger::Required(std::move(log), "UpdateForwardAgentUseCase")) {
  // Checked up front because the runner is first used after the row has been written, where an
  // empty one would fail an update already stored. The two notifiers may be null and are tested
  // where they are used.
  if (!run_) throw std::invalid_argument("UpdateForwardAgentUseCase: no task runner");
  if (!groups_) throw std::invalid_argument("UpdateForwardAgentUseCase: no resource groups");
}

// Applies only the fields the command holds. An absent field leaves the value alone, while a
// present but empty group, port range or protocol list clears it.
void UpdateForwardAgentUseCase::Execute(const Context& ctx, const UpdateForwardAgentCommand& cmd) const {
  log_->Info("executing update forward agent use case", "short_id", ::tavok::shared::utils::Echo(cmd.ShortID));
  ForwardAgent agent = LoadAgentBySID(ctx, *agents_, cmd.ShortID, log_);
  // Copied before any setter runs, since the agent is changed in place and the comparisons after
  // the write need the earlier values.
  const std::string old_public = agent.PublicAddress();
  const std::string old_tunnel = agent.TunnelAddress();
  const std::vector<std::string> old_protocols = agent.BlockedProtocols().ToStringSlice();

  shared::utils::CheckChangedText(shared::utils::TextRule::Name, "name", cmd.Name, agent.Name());
  shared::utils::CheckChangedText(shared::utils::TextRule::FreeText, "remark", cmd.Remark, agent.Remark());
  if (cmd.Name) Mutate([&] { agent.UpdateName(*cmd.Name); });
  if (cmd.PublicAddress) Mutate([&] { agent.UpdatePublicAddress(*cmd.PublicAddress); });
  if (cmd.TunnelAddress) Mutate([&] { agent.UpdateTunnelAddress(*cmd.TunnelAddress); });
  if (cmd.Remark) agent.UpdateRemark(*cmd.Remark);
  if (cmd.GroupSID) {
    if (cmd.GroupSID->empty()) {
      agent.SetGroupID(std::nullopt);
    } else {
      std::optional<GroupRef> group;
      // A failed lookup leaves the group empty and so ends in the same not-found answer as an
      // unknown id; the warning in the log tells the two apart.
      if (auto failure = errors::Capture([&] { group = groups_->GetBySID(ctx, *cmd.GroupSID); })) {
        log_->Warn("failed to get resource group by SID", "group_sid", ::tavok::shared::utils::Echo(*cmd.GroupSID),
                   "error", failure);
      }
      if (!group) throw errors::NewNotFoundError("resource group", ::tavok::shared::utils::Echo(*cmd.GroupSID));
      agent.SetGroupID(group->ID);
    }
  }
  if (cmd.AllowedPortRange) {
    // Empty text leaves the optional unset, and passing that on removes the agent's port
    // restriction.
    std::optional<vo::PortRange> range;
    if (!cmd.AllowedPortRange->empty()) range = ParseRange(*cmd.AllowedPortRange);
    Mutate([&] { agent.SetAllowedPortRange(range); });
  }
  if (cmd.BlockedProtocols) {
    if (cmd.BlockedProtocols->empty()) {
      log_->Info("clearing blocked protocols", "short_id", cmd.ShortID);
      agent.SetBlockedProtocols(vo::BlockedProtocols());
    } else {
      CheckBlockedProtocols(*cmd.BlockedProtocols);
      log_->Info("updating blocked protocols", "short_id", cmd.ShortID, "protocols", *cmd.BlockedProtocols);
      agent.SetBlockedProtocols(vo::NewBlockedProtocols(*cmd.BlockedProtocols));
    }
  }
  if (cmd.SortOrder) agent.UpdateSortOrder(*cmd.SortOrder);
  if (cmd.MuteNotification) agent.SetMuteNotification(*cmd.MuteNotification);

  // The only write. Everything above worked on the copy in memory, so a refusal at any field
  // leaves the stored row as it was, with no part of the command applied.
  StoreStep(log_, "failed to update forward agent", MakeFields("short_id", cmd.ShortID),
            "failed to update forward agent", [&] { agents_->Update(ctx, agent); });
  // Read back from the agent rather than taken from the command, so that the comparison with
  // old_protocols sets two lists from the same conversion side by side.
  const std::vector<std::string> protocols = agent.BlockedProtocols().ToStringSlice();
  log_->Info("forward agent updated successfully", "short_id", cmd.ShortID, "blocked_protocols", protocols);

  // Sending an address equal to the stored one is no change. A new public address sent with the
  // old tunnel address does count, since either difference is enough.
  const bool address_changed = (cmd.PublicAddress && *cmd.PublicAddress != old_public) ||
                               (cmd.TunnelAddress && *cmd.TunnelAddress != old_tunnel);
  if (address_changed && address_notifier_) {
    log_->Info("agent address changed, notifying related agents", "agent_id", agent.ID(), "old_public_address",
               old_public, "new_public_address", agent.PublicAddress(), "old_tunnel_address", old_tunnel,
               "new_tunnel_address", agent.TunnelAddress());
    // The task takes copies of the shared pointers and the id, not this object or the request's
    // context, because it may run after both are gone. It gets a background context with a time
    // limit of its own.
    run_([notifier = address_notifier_, log = log_, id = agent.ID()] {
      // The update is already stored and its caller may have been answered, so a failure is logged
      // here instead of leaving the task as an exception.
      if (auto failure = errors::Capture(
              [&] { notifier->NotifyAgentAddressChange(Context::Background().WithTimeout(kNotifyTimeout), id); })) {
        log->Warn("failed to notify agent address change", "agent_id", id, "error", failure);
      }
    });
  }
  // All three conditions are needed: the command touched the protocols, the resulting list differs
  // from the earlier one and a notifier exists. Sending the same list again therefore disturbs no
  // agent.
  if (cmd.BlockedProtocols && protocols != old_protocols && config_notifier_) {
    log_->Info("agent blocked protocols changed, notifying agent", "agent_id", agent.ID());
    run_([notifier = config_notifier_, log = log_, id = agent.ID()] {
      if (auto failure = errors::Capture([&] {
            notifier->NotifyAgentBlockedProtocolsChange(Context::Background().WithTimeout(kNotifyTimeout), id);
          })) {
        log->Warn("failed to notify agent blocked protocols change", "agent_id", id, "error", failure);
      }
    });
  }
}

// ---- delete

DeleteForwardAgentUseCase::DeleteForwardAgentUseCase(std::shared_ptr<domain::forward::AgentRepository> agents,
                                                     std::shared_ptr<domain::forward::Repository> rules,
                                                     std::shared_ptr<AgentConnections> connections,
                                                     std::shared_ptr<common::AgentTokenRevocation> revocation,
                                                     shared::logger::LoggerPtr log)
    : agents_(std::move(agents)),
      rules_(std::move(rules)),
      connections_(std::move(connections)),
      revocation_(std::move(revocation)),
      log_(shared::logger::Required(std::move(log), "DeleteForwardAgentUseCase")) {
  if (!revocation_) throw std::invalid_argument("DeleteForwardAgentUseCase: no token revocation");
  if (!connections_) throw std::invalid_argument("DeleteForwardAgentUseCase: no agent connections");
}

// Refuses while any rule still names the agent, then removes the row, revokes the token and drops
// the connection, in that order.
void DeleteForwardAgentUseCase::Execute(const Context& ctx, const std::string& short_id) const {
  log_->Info("executing delete forward agent use case", "short_id", ::tavok::shared::utils::Echo(short_id));
  const ForwardAgent agent = LoadAgentBySID(ctx, *agents_, short_id, log_);
  // Ties each rule lookup to its log text and to the role named in the refusal. The lambdas
  // capture by reference, which holds because they run only within this call.
  struct Reference {
    const char* log;
    const char* role;
    std::function<std::vector<ForwardRule>()> list;
  };
  // Rules of any status: a disabled rule naming a deleted agent would come
  // back broken when enabled.
  const Reference references[] = {
      {"failed to check entry rules", "as entry agent", [&] { return rules_->ListByAgentID(ctx, agent.ID()); }},
      {"failed to check exit rules", "as exit agent", [&] { return rules_->ListByExitAgentID(ctx, agent.ID()); }},
      {"failed to check chain rules", "in chain", [&] { return rules_->ListByChainAgentID(ctx, agent.ID()); }},
  };
  // The first role with rules ends the request. An agent that is the entry of 2 rules and the exit
  // of 1 is refused with "2 forward rule(s) use this agent as entry agent", and the exit rule is
  // not mentioned.
  for (const auto& ref : references) {
    const auto rules =
        StoreStep(log_, ref.log, MakeFields("agent_id", agent.ID()), "failed to check agent references", ref.list);
    if (!rules.empty()) {
      throw errors::NewConflictError("cannot delete agent: " + std::to_string(rules.size()) +
                                     " forward rule(s) use this agent " + ref.role);
    }
  }
  StoreStep(log_, "failed to delete forward agent", MakeFields("agent_id", agent.ID()),
            "failed to delete forward agent", [&] { agents_->Delete(ctx, agent.ID()); });
  // Runs only once the row is gone: if the delete fails, StoreStep throws and the agent keeps both
  // its token and its session.
  revocation_->Revoke(ctx, agent.ID());
  // Its token opens nothing any more; neither may the session it holds.
  connections_->DisconnectAgent(agent.ID());
  log_->Info("forward agent deleted successfully", "short_id", short_id);
}

// ---- status

SetForwardAgentStatusUseCase::SetForwardAgentStatusUseCase(bool enable,
                                                           std::shared_ptr<domain::forward::AgentRepository> agents,
                                                           std::shared_ptr<AgentConnections> connections,
                                                           std::shared_ptr<common::AgentTokenRevocation> revocation,
                                                           shared::logger::LoggerPtr log)
    : enable_(enable),
      agents_(std::move(agents)),
      connections_(std::move(connections)),
      revocation_(std::move(revocation)),
      log_(shared::logger::Required(std::move(log), "SetForwardAgentStatusUseCase")) {
  if (!revocation_) throw std::invalid_argument("SetForwardAgentStatusUseCase: no token revocation");
  if (!connections_) throw std::invalid_argument("SetForwardAgentStatusUseCase: no agent connections");
}

// One class serves both directions, fixed by enable_ at construction. Only disabling goes on to
// revoke the token and cut the session.
void SetForwardAgentStatusUseCase::Execute(const Context& ctx, const std::string& short_id) const {
  const std::string verb = enable_ ? "enable" : "disable";
  log_->Info("executing " + verb + " forward agent use case", "short_id", ::tavok::shared::utils::Echo(short_id));
  ForwardAgent agent = LoadAgentBySID(ctx, *agents_, short_id, log_);
  // An agent already in the wanted state is not switched again, but the write still happens, and
  // disabling a disabled agent revokes and disconnects once more.
  if (enable_ && !agent.IsEnabled()) agent.Enable();
  if (!enable_ && agent.IsEnabled()) agent.Disable();
  StoreStep(log_, "failed to update forward agent status", MakeFields("short_id", short_id),
            "failed to update forward agent", [&] { agents_->Update(ctx, agent); });
  // Revoked before the disconnection, so an agent that dials in again as soon as it is cut off
  // does not come back on a token not yet revoked.
  if (!enable_) revocation_->Revoke(ctx, agent.ID());
  if (!enable_) connections_->DisconnectAgent(agent.ID());
  // Both verbs end in e, so the added d gives "enabled" or "disabled".
  log_->Info("forward agent " + verb + "d successfully", "short_id", short_id);
}

// ---- tokens

RegenerateForwardAgentTokenUseCase::RegenerateForwardAgentTokenUseCase(
    std::shared_ptr<domain::forward::AgentRepository> agents,
    std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens,
    std::shared_ptr<invalidation::InvalidationPublisher> invalidation,
    std::shared_ptr<common::AgentTokenRevocation> revocation, shared::logger::LoggerPtr log)
    : agents_(std::move(agents)),
      tokens_(std::move(tokens)),
      invalidation_(std::move(invalidation)),
      revocation_(std::move(revocation)),
      log_(shared::logger::Required(std::move(log), "RegenerateForwardAgentTokenUseCase")) {
  if (!invalidation_) throw std::invalid_argument("RegenerateForwardAgentTokenUseCase: no invalidation channel");
  if (!revocation_) throw std::invalid_argument("RegenerateForwardAgentTokenUseCase: no token revocation");
}

dto::RegenerateForwardAgentTokenResult RegenerateForwardAgentTokenUseCase::Execute(const Context& ctx,
                                                                                   const std::string& short_id) const {
  log_->Info("executing regenerate forward agent token use case", "short_id", ::tavok::shared::utils::Echo(short_id));
  ForwardAgent agent = LoadAgentBySID(ctx, *agents_, short_id, log_);
  // Replaces the token on the object only; the earlier one stays valid in storage until the update
  // below succeeds.
  agent.SetAPIToken(tokens_->Issue(agent.SID()));
  StoreStep(log_, "failed to update forward agent token", MakeFields("short_id", short_id),
            "failed to update forward agent", [&] { agents_->Update(ctx, agent); });
  // Revocation and the published event come after the write, so whoever reloads the agent because
  // of them reads the row with the new token.
  revocation_->Revoke(ctx, agent.ID());
  invalidation_->Publish(ctx, {std::string(invalidation::kKindForwardAgent), {agent.ID()}, "token_reset", ""});
  log_->Info("forward agent token regenerated successfully", "short_id", short_id);
  // The object still holds the token just issued, so it is returned directly without deriving it
  // again.
  return {agent.SID(), agent.GetAPIToken()};
}

GetForwardAgentTokenUseCase::GetForwardAgentTokenUseCase(
    std::shared_ptr<domain::forward::AgentRepository> agents,
    std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens, shared::logger::LoggerPtr log)
    : agents_(std::move(agents)),
      tokens_(std::move(tokens)),
      log_(shared::logger::Required(std::move(log), "GetForwardAgentTokenUseCase")) {}

dto::GetForwardAgentTokenResult GetForwardAgentTokenUseCase::Execute(const Context& ctx,
                                                                     const std::string& short_id) const {
  log_->Info("executing get forward agent token use case", "short_id", ::tavok::shared::utils::Echo(short_id));
  const ForwardAgent agent = LoadAgentBySID(ctx, *agents_, short_id, log_);
  const auto token = CurrentToken(*tokens_, agent);
  log_->Info("forward agent token retrieved successfully", "short_id", short_id, "has_token", token.has_value());
  // An agent without a usable token is a normal answer here, an empty string with the flag false,
  // whereas the install command below refuses it.
  return {agent.SID(), token.value_or(""), token.has_value()};
}

GenerateInstallScriptUseCase::GenerateInstallScriptUseCase(
    std::shared_ptr<domain::forward::AgentRepository> agents,
    std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens, shared::logger::LoggerPtr log)
    : agents_(std::move(agents)),
      tokens_(std::move(tokens)),
      log_(shared::logger::Required(std::move(log), "GenerateInstallScriptUseCase")) {}

// Builds the install and uninstall command lines as text; nothing is run or stored. The query is
// tested before the agent is loaded.
dto::GenerateInstallScriptResult GenerateInstallScriptUseCase::Execute(const Context& ctx,
                                                                       const GenerateInstallScriptQuery& q) const {
  log_->Info("executing generate install script use case", "short_id", ::tavok::shared::utils::Echo(q.ShortID));
  if (q.ShortID.empty()) throw errors::NewValidationError("short_id is required");
  if (q.ServerURL.empty()) throw errors::NewValidationError("server URL is required");
  // The command is pasted into a root shell: the address must be a plain
  // http(s) URL, and every value goes in single quotes.
  if (!IsServerURL(q.ServerURL)) throw errors::NewValidationError("server URL must be an http or https URL");
  const ForwardAgent agent = LoadAgentBySID(ctx, *agents_, q.ShortID, log_);
  std::string token;
  // A token sent with the query is used as given, without a comparison with the stored hash. An
  // absent or empty one falls back to the token derived from the agent's row.
  if (q.Token && !q.Token->empty()) {
    token = *q.Token;
  } else {
    const auto current = CurrentToken(*tokens_, agent);
    if (!current) throw errors::NewValidationError("agent has no token, please call regenerate-token endpoint first");
    token = *current;
  }
  dto::GenerateInstallScriptResult out;
  const std::string script = std::string(kForwardAgentInstallScriptURL);
  // With -f, curl fails on an HTTP error instead of piping the error page into the shell, and -L
  // follows redirects. The -s option makes bash read the script from the pipe, and what follows
  // the double dash reaches the script as its arguments.
  out.InstallCommand = "curl -fsSL " + ShellQuote(script) + " | sudo bash -s -- --server " + ShellQuote(q.ServerURL) +
                       " --token " + ShellQuote(token);
  // Removal needs neither server nor token, so this command carries no secret.
  out.UninstallCommand = "curl -fsSL " + ShellQuote(script) + " | sudo bash -s -- uninstall";
  out.ScriptURL = script;
  out.ServerURL = q.ServerURL;
  out.Token = token;
  log_->Info("install command generated successfully", "short_id", q.ShortID);
  return out;
}

}  // namespace tavok::application::forward
