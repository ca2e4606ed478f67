#pragma once

#include "internal/application/invalidation/invalidation.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/application/forward/dto/forward_agent_dto.hpp"
#include "internal/application/forward/ports.hpp"
#include "internal/domain/forward/agent_token_generator.hpp"
#include "internal/domain/forward/repository.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::common {
class AgentTokenRevocation;
}

// The administrator's changes to forward agents. Agents are named by public
// id ("fa_..."); every use case writes the agent row once, at its end.
namespace tavok::application::forward {

// Where the install script of the agent program is downloaded from.
inline constexpr std::string_view kForwardAgentInstallScriptURL =
    "https://raw.githubusercontent.com/tavok-inc/tavok-client/main/install.sh";

struct CreateForwardAgentCommand {
  std::string Name;
  std::string PublicAddress;
  std::string TunnelAddress;
  std::string Remark;
  std::string AllowedPortRange;  // "" = every port
  std::vector<std::string> BlockedProtocols;
  std::optional<std::int64_t> SortOrder;
};

struct UpdateForwardAgentCommand {
  std::string ShortID;
  std::optional<std::string> Name;
  std::optional<std::string> PublicAddress;
  std::optional<std::string> TunnelAddress;
  std::optional<std::string> Remark;
  std::optional<std::string> GroupSID;  // "" leaves every group
  std::optional<std::string> AllowedPortRange;
  std::optional<std::vector<std::string>> BlockedProtocols;
  std::optional<std::int64_t> SortOrder;
  std::optional<bool> MuteNotification;
};

struct GenerateInstallScriptQuery {
  std::string ShortID;
  std::string ServerURL;
  std::optional<std::string> Token;  // replaces the agent's own token
};

// A new enabled agent with its token, shown in this answer only.
class CreateForwardAgentUseCase {
 public:
  CreateForwardAgentUseCase(std::shared_ptr<domain::forward::AgentRepository> agents,
                            std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens,
                            shared::logger::LoggerPtr log);
  dto::CreateForwardAgentResult Execute(const Context& ctx, const CreateForwardAgentCommand& cmd) const;

 private:
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens_;
  shared::logger::LoggerPtr log_;
};

// Changes what is given; an address change is pushed to the agents that
// reach this one, a blocked-protocol change to the agent itself, each on a
// task of its own after the write.
class UpdateForwardAgentUseCase {
 public:
  UpdateForwardAgentUseCase(std::shared_ptr<domain::forward::AgentRepository> agents,
                            std::shared_ptr<ResourceGroupLookup> groups,
                            std::shared_ptr<AgentAddressChangeNotifier> address_notifier,
                            std::shared_ptr<AgentConfigChangeNotifier> config_notifier, TaskRunner run,
                            shared::logger::LoggerPtr log);
  void Execute(const Context& ctx, const UpdateForwardAgentCommand& cmd) const;

 private:
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<ResourceGroupLookup> groups_;
  std::shared_ptr<AgentAddressChangeNotifier> address_notifier_;
  std::shared_ptr<AgentConfigChangeNotifier> config_notifier_;
  TaskRunner run_;
  shared::logger::LoggerPtr log_;
};

// Deletes an agent for good, refused while any rule of any status names it
// as entry, exit or chain agent; its token is forgotten by every process's
// token check before the answer, and its live connection is closed.
class DeleteForwardAgentUseCase {
 public:
  DeleteForwardAgentUseCase(std::shared_ptr<domain::forward::AgentRepository> agents,
                            std::shared_ptr<domain::forward::Repository> rules,
                            std::shared_ptr<AgentConnections> connections,
                            std::shared_ptr<common::AgentTokenRevocation> revocation, shared::logger::LoggerPtr log);
  void Execute(const Context& ctx, const std::string& short_id) const;

 private:
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<domain::forward::Repository> rules_;
  std::shared_ptr<AgentConnections> connections_;
  std::shared_ptr<common::AgentTokenRevocation> revocation_;
  shared::logger::LoggerPtr log_;
};

// Sets the status (the row is written even when it had it already);
// disabling closes the agent's live connection, which its token no longer
// opens, and every process's token check forgets the token before the
// answer.
class SetForwardAgentStatusUseCase {
 public:
  SetForwardAgentStatusUseCase(bool enable, std::shared_ptr<domain::forward::AgentRepository> agents,
                               std::shared_ptr<AgentConnections> connections,
                               std::shared_ptr<common::AgentTokenRevocation> revocation, shared::logger::LoggerPtr log);
  void Execute(const Context& ctx, const std::string& short_id) const;

 private:
  bool enable_;
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<AgentConnections> connections_;
  std::shared_ptr<common::AgentTokenRevocation> revocation_;
  shared::logger::LoggerPtr log_;
};

// Issues a new token under a new nonce, which revokes the old one: every
// process's token check forgets the old one before the answer, and it is
// announced on the invalidation channel.
class RegenerateForwardAgentTokenUseCase {
 public:
  RegenerateForwardAgentTokenUseCase(std::shared_ptr<domain::forward::AgentRepository> agents,
                                     std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens,
                                     std::shared_ptr<invalidation::InvalidationPublisher> invalidation,
                                     std::shared_ptr<common::AgentTokenRevocation> revocation,
                                     shared::logger::LoggerPtr log);
  dto::RegenerateForwardAgentTokenResult Execute(const Context& ctx, const std::string& short_id) const;

 private:
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens_;
  std::shared_ptr<invalidation::InvalidationPublisher> invalidation_;
  std::shared_ptr<common::AgentTokenRevocation> revocation_;
  shared::logger::LoggerPtr log_;
};

// The agent's current token, derived again from its row; empty with
// has_token false when it no longer matches the stored hash.
class GetForwardAgentTokenUseCase {
 public:
  GetForwardAgentTokenUseCase(std::shared_ptr<domain::forward::AgentRepository> agents,
                              std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens,
                              shared::logger::LoggerPtr log);
  dto::GetForwardAgentTokenResult Execute(const Context& ctx, const std::string& short_id) const;

 private:
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens_;
  shared::logger::LoggerPtr log_;
};

// The shell commands that install and remove the agent program on a host.
// The server address must be an http(s) URL; every value is single-quoted
// for the shell, so nothing in it can change what the command does.
class GenerateInstallScriptUseCase {
 public:
  GenerateInstallScriptUseCase(std::shared_ptr<domain::forward::AgentRepository> agents,
                               std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens,
                               shared::logger::LoggerPtr log);
  dto::GenerateInstallScriptResult Execute(const Context& ctx, const GenerateInstallScriptQuery& query) const;

 private:
  std::shared_ptr<domain::forward::AgentRepository> agents_;
  std::shared_ptr<const domain::forward::AgentTokenGenerator> tokens_;
  shared::logger::LoggerPtr log_;
};

// One argument for a POSIX shell: the text in single quotes, each single
// quote written as '\''.
std::string ShellQuote(std::string_view text);

// Whether the text is an absolute http or https URL with a host and
// nothing a shell line must not carry (spaces, control characters).
bool IsServerURL(std::string_view text);

}  // namespace tavok::application::forward
