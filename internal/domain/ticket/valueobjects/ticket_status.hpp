#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tavok::domain::ticket::valueobjects {

// Where a ticket stands: "open" (new, nobody has taken it), "in_progress",
// "resolved" (an answer is given), "closed" (done) and "reopened" (back after
// being resolved or closed). Holds any text; IsValid tells whether it is one
// of the five.
class TicketStatus {
 public:
  TicketStatus() = default;
  explicit TicketStatus(std::string value) : value_(std::move(value)) {}

  static TicketStatus Open() { return TicketStatus("open"); }
  static TicketStatus InProgress() { return TicketStatus("in_progress"); }
  static TicketStatus Resolved() { return TicketStatus("resolved"); }
  static TicketStatus Closed() { return TicketStatus("closed"); }
  static TicketStatus Reopened() { return TicketStatus("reopened"); }

  const std::string& String() const { return value_; }
  bool IsValid() const;
  bool IsOpen() const { return value_ == "open"; }
  bool IsInProgress() const { return value_ == "in_progress"; }
  bool IsResolved() const { return value_ == "resolved"; }
  bool IsClosed() const { return value_ == "closed"; }
  bool IsReopened() const { return value_ == "reopened"; }
  // Waiting to be taken up: open or reopened.
  bool IsNew() const { return IsOpen() || IsReopened(); }
  // Still needs work, so its deadline runs: open, in progress or reopened.
  bool IsPending() const { return IsNew() || IsInProgress(); }

  // Moves allowed by the ticket's life cycle:
  //   open        -> in_progress, resolved, closed
  //   in_progress -> resolved, closed
  //   reopened    -> in_progress, resolved, closed
  //   resolved    -> closed, reopened
  //   closed      -> reopened
  bool CanTransitionTo(const TicketStatus& target) const;

  friend bool operator==(const TicketStatus&, const TicketStatus&) = default;

 private:
  std::string value_;
};

const std::vector<std::string>& ValidTicketStatuses();

}  // namespace tavok::domain::ticket::valueobjects
