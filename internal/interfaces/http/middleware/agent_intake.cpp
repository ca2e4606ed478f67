/*
 * Counts requests passing through the guard, so that Close can refuse newcomers and wait for those
 * inside, with one mutex covering both the flag and the count.
 */
#include "internal/interfaces/http/middleware/agent_intake.hpp"

#include "internal/interfaces/http/response.hpp"

namespace tavok::interfaces::http::middleware {

HandlerFunc AgentIntake::Guard() {
  return [this](Context& c) {
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        ErrorResponse(c, kClosedStatus, kClosedMessage);
        c.Abort();
        return;
      }
      ++in_flight_;
    }
    // A destructor does the counting down, so a throw from Next cannot leave Close waiting for a
    // finished request.
    struct Leave {
      AgentIntake* self;
      ~Leave() {
        std::lock_guard lock(self->mu_);
        if (--self->in_flight_ == 0) self->idle_.notify_all();
      }
    } leave{this};
    c.Next();
  };
}

bool AgentIntake::Close(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  closed_ = true;
  return idle_.wait_until(lock, deadline, [this] { return in_flight_ == 0; });
}

bool AgentIntake::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

int AgentIntake::InFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

}  // namespace tavok::interfaces::http::middleware
