#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/ticket/ticket.hpp"
#include "internal/shared/context/context.hpp"

namespace tavok::domain::ticket {

// Which tickets a list shows; an absent filter is not applied.
struct ListFilter {
  std::optional<std::uint64_t> CreatorID;
  std::optional<std::string> Status;
  std::optional<std::string> Priority;
  std::optional<std::string> Category;
  std::optional<std::uint64_t> AssigneeID;  // 0: nobody is assigned
  int Page = 1;                             // 1 or more
  int PageSize = 20;                        // 1 to 100
  // "created_at" or "updated_at" (else creation), "asc" or "desc" (else
  // newest first).
  std::string SortBy;
  std::string SortOrder;
};

struct ListResult {
  std::vector<Ticket> Tickets;
  std::int64_t Total = 0;  // matching tickets across all pages
};

// Storage of tickets and their comments. Deleted tickets are kept but no
// operation finds them again. Lookups answer an empty result for a missing
// ticket; the writes throw the not-found AppError "ticket not found".
class Repository {
 public:
  virtual ~Repository() = default;

  // Inserts the ticket and gives it its id. A number already taken throws
  // the conflict AppError "ticket number already exists".
  virtual void Create(const ::tavok::shared::Context& ctx, Ticket& ticket) = 0;
  virtual std::optional<Ticket> GetByID(const ::tavok::shared::Context& ctx, std::uint64_t id) = 0;
  // Writes the ticket over its row when the row still has the version the
  // ticket was read with; otherwise the conflict AppError "ticket was
  // changed by another request, reload it and try again".
  virtual void Update(const ::tavok::shared::Context& ctx, const Ticket& ticket, int read_version) = 0;
  // Stores a new comment (giving it its id) together with what it changed
  // on the ticket (Ticket::RecordComment): the change time and a first
  // response time, never overwriting an earlier one.
  virtual void AddComment(const ::tavok::shared::Context& ctx, Comment& comment, const Ticket& ticket) = 0;
  // The ticket's comments, oldest first; internal ones only when asked.
  virtual std::vector<Comment> ListComments(const ::tavok::shared::Context& ctx, std::uint64_t ticket_id,
                                            bool include_internal) = 0;
  virtual void Delete(const ::tavok::shared::Context& ctx, std::uint64_t id) = 0;
  virtual ListResult List(const ::tavok::shared::Context& ctx, const ListFilter& filter) = 0;
};

}  // namespace tavok::domain::ticket
