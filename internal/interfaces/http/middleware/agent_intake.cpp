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

void AgentIntake::OnClose(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hooks_.push_back(std::move(hook));
}

bool AgentIntake::Close(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    hooks.swap(hooks_);
  }
  for (auto& hook : hooks) hook();
  std::unique_lock lock(mu_);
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
