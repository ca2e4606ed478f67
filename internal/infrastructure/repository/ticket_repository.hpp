#pragma once

#include <memory>

#include "internal/domain/ticket/repository.hpp"
#include "internal/infrastructure/persistence/mappers/ticket_mapper.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::shared::db {
class Database;
}

namespace tavok::infrastructure::repository {

// Tickets in tickets and their comments in ticket_comments. Deleting sets
// deleted_at; no operation finds such a ticket again. Transactions: each
// operation takes a session of its own (db::Tx::Own); AddComment runs its
// two writes in one transaction of its own. Missing rows: GetByID answers
// nothing; Update, AddComment and Delete throw the not-found AppError
// "ticket not found". Thread-safe.
class TicketRepository : public domain::ticket::Repository {
 public:
  TicketRepository(std::shared_ptr<shared::db::Database> db, shared::logger::LoggerPtr log);

  void Create(const shared::Context& ctx, domain::ticket::Ticket& ticket) override;
  std::optional<domain::ticket::Ticket> GetByID(const shared::Context& ctx, std::uint64_t id) override;
  void Update(const shared::Context& ctx, const domain::ticket::Ticket& ticket, int read_version) override;
  void AddComment(const shared::Context& ctx, domain::ticket::Comment& comment,
                  const domain::ticket::Ticket& ticket) override;
  std::vector<domain::ticket::Comment> ListComments(const shared::Context& ctx, std::uint64_t ticket_id,
                                                    bool include_internal) override;
  void Delete(const shared::Context& ctx, std::uint64_t id) override;
  domain::ticket::ListResult List(const shared::Context& ctx, const domain::ticket::ListFilter& filter) override;

 private:
  bool Exists(const shared::Context& ctx, unsigned long long id);

  std::shared_ptr<shared::db::Database> db_;
  shared::logger::LoggerPtr log_;
  persistence::mappers::TicketMapperImpl mapper_;
};

// The ORDER BY clause of a ticket list: "created_at" or "updated_at"
// (anything else reads as created_at), ascending only for "asc" in any
// case; ties broken by id in the same direction.
std::string TicketOrderClause(std::string_view sort_by, std::string_view sort_order);

}  // namespace tavok::infrastructure::repository
