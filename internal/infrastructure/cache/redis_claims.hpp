#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "internal/shared/utils/instant.hpp"

namespace tavok::shared {
class Context;
}

namespace tavok::infrastructure::cache {

class RedisClient;

// A lease over a named claim: how long it is held without being taken
// again (its holder takes it again every third of that), and how often one
// that waits for it asks again. A dead holder's claim is free within Hold,
// and taken by a waiting process within Hold + Retry.
struct LeaseTiming {
  std::chrono::milliseconds Hold;
  std::chrono::milliseconds Retry;
};

// Claims that every server process sees: a key held until an instant of the
// business clock, taken in one step (a server-side script), so that of
// several requests racing for it, in one process or many, exactly one gets
// it. For waits ("one reset mail a minute per address"), de-duplication and
// short locks. The key also expires in Redis at its end, so nothing is left
// behind; whether it is still held is judged by the business clock.
//
// A claim may also name its holder (HoldFor), who then keeps it by taking
// it again before its end, as a lease: a holder that dies stops renewing
// and the key is free once its hold has passed. Such a key can be closed
// for good (Close): work done once, which nobody takes up again.
class RedisClaims {
 public:
  explicit RedisClaims(std::shared_ptr<RedisClient> client);

  // Takes `key` until now + hold unless someone holds it past now; true
  // when it was taken by this call. Throws the client's error ("failed to
  // execute redis command: ...") when Redis cannot be reached.
  bool Claim(const shared::Context& ctx, std::string_view key, shared::Instant now, std::chrono::milliseconds hold);

  // Gives the key back before its end.
  void Release(const shared::Context& ctx, std::string_view key);

  enum class Held {
    ByCaller,  // taken, or the caller's own hold extended to now + hold
    ByOther,   // another holder's claim runs past now
    Closed,    // closed: nobody takes it again
  };
  // Takes `key` for `holder` until now + hold, or extends the holder's own
  // claim. Holder names must not contain spaces. Throws as Claim does.
  Held HoldFor(const shared::Context& ctx, std::string_view key, std::string_view holder, shared::Instant now,
               std::chrono::milliseconds hold);
  // Closes the key, whoever holds it, for `keep` (then Redis drops it).
  void Close(const shared::Context& ctx, std::string_view key, std::chrono::milliseconds keep);
  // Gives the key back when `holder` holds it; a closed key or another's
  // claim stays.
  void ReleaseHeld(const shared::Context& ctx, std::string_view key, std::string_view holder);

 private:
  std::shared_ptr<RedisClient> client_;
};

}  // namespace tavok::infrastructure::cache
