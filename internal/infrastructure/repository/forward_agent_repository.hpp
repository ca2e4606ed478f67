#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/forward/repository.hpp"
#include "internal/infrastructure/persistence/mappers/forward_agent_mapper.hpp"
#include "internal/infrastructure/repository/change_announcer.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
class Database;
}

namespace tavok::infrastructure::repository {

// Forward agents in the forward_agents table (see
// domain::forward::AgentRepository). Rows are deleted for good.
// Transactions: every operation takes a session of its own (db::Tx::Own),
// never the transaction a context carries. Missing rows: single reads answer
// std::nullopt; Delete, UpdateLastSeen and UpdateAgentInfo throw the
// not-found AppError "forward agent". Token hashes never reach a log.
// Thread-safe.
class ForwardAgentRepositoryImpl final : public domain::forward::AgentRepository {
 public:
  using Context = shared::Context;
  using ForwardAgent = domain::forward::ForwardAgent;

  // changes: where its writes are announced (kind "forward_agent").
  ForwardAgentRepositoryImpl(std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log,
                             std::shared_ptr<application::invalidation::InvalidationPublisher> changes = nullptr);

  void Create(const Context& ctx, ForwardAgent& agent) override;
  void Update(const Context& ctx, const ForwardAgent& agent) override;
  void Delete(const Context& ctx, std::uint64_t id) override;
  std::optional<ForwardAgent> GetByID(const Context& ctx, std::uint64_t id) override;
  std::optional<ForwardAgent> GetBySID(const Context& ctx, std::string_view sid) override;
  std::optional<ForwardAgent> GetByTokenHash(const Context& ctx, std::string_view token_hash) override;
  std::vector<ForwardAgent> GetBySIDs(const Context& ctx, const std::vector<std::string>& sids) override;
  std::map<std::uint64_t, ForwardAgent> GetByIDs(const Context& ctx, const std::vector<std::uint64_t>& ids) override;
  std::map<std::uint64_t, std::string> GetSIDsByIDs(const Context& ctx, const std::vector<std::uint64_t>& ids) override;
  // Name filters match the text as typed: "%" and "_" are ordinary
  // characters.
  domain::forward::AgentListResult List(const Context& ctx, const domain::forward::AgentListFilter& filter) override;
  std::vector<ForwardAgent> ListEnabled(const Context& ctx) override;
  bool ExistsByName(const Context& ctx, std::string_view name) override;
  void UpdateLastSeen(const Context& ctx, std::uint64_t id) override;
  void UpdateAgentInfo(const Context& ctx, std::uint64_t id, std::string_view agent_version, std::string_view platform,
                       std::string_view arch) override;
  std::vector<domain::forward::AgentMetadata> GetAllEnabledMetadata(const Context& ctx) override;
  std::vector<domain::forward::AgentMetadata> GetMetadataBySIDs(const Context& ctx,
                                                                const std::vector<std::string>& sids) override;

 private:
  // `record_unreadable` false: a row found that cannot be read is left to
  // the caller to record, which answers it (the token check).
  std::optional<ForwardAgent> GetOne(const Context& ctx, const std::string& column, const std::string& value,
                                     const char* log_message, bool log_value, bool record_unreadable = true);
  std::vector<domain::forward::AgentMetadata> Metadata(const Context& ctx, const std::string& where,
                                                       const std::vector<std::string>& sids, const char* log_message);

  std::shared_ptr<shared::db::Database> db_;
  persistence::mappers::ForwardAgentMapperImpl mapper_;
  shared::logger::LoggerPtr log_;
  ChangeAnnouncer changes_;
};

std::shared_ptr<ForwardAgentRepositoryImpl> NewForwardAgentRepository(
    std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log,
    std::shared_ptr<application::invalidation::InvalidationPublisher> changes = nullptr);

}  // namespace tavok::infrastructure::repository
