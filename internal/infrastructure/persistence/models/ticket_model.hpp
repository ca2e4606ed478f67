#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/db/columns.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::infrastructure::persistence::models {

// One row of tickets. assignee_id 0 is nobody; tags is a JSON array of
// texts, metadata a JSON object's text or empty.
struct TicketModel {
  std::uint64_t ID = 0;
  std::string Number;
  std::string Title;
  std::string Description;
  std::string Category;
  std::string Priority;
  std::string Status;
  std::uint64_t CreatorID = 0;
  std::uint64_t AssigneeID = 0;
  std::string Tags;
  std::string Metadata;
  std::optional<shared::Instant> SLADueTime;
  std::optional<shared::Instant> ResponseTime;
  std::optional<shared::Instant> ResolvedTime;
  std::optional<shared::Instant> ClosedAt;
  int Version = 1;
  shared::Instant CreatedAt{};
  shared::Instant UpdatedAt{};

  static std::string_view TableName() { return "tickets"; }
};

// One row of ticket_comments.
struct TicketCommentModel {
  std::uint64_t ID = 0;
  std::uint64_t TicketID = 0;
  std::uint64_t UserID = 0;
  std::string Content;
  bool IsInternal = false;
  shared::Instant CreatedAt{};

  static std::string_view TableName() { return "ticket_comments"; }
};

// What the insert writes: everything but id (and deleted_at). The update
// writes what changes after creation: status, assignee, the response,
// resolution and closing times, version and updated_at.
const shared::db::Columns<TicketModel>& TicketColumns();
// Comments are written once and never changed.
const shared::db::Columns<TicketCommentModel>& TicketCommentColumns();

}  // namespace tavok::infrastructure::persistence::models
