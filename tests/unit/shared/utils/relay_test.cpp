/*
 * Checks a relay that is made under a name first and given its target later. Until Bind, and again
 * after Release, asking for the target throws RelayUnbound with the relay's name in the text. The
 * tests follow that life in order: unbound, bound once, released. They also run the check over a
 * list of relays, which stops at the first unbound one.
 */
#include "internal/shared/utils/relay.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavok::shared::utils {
namespace {

struct Port {
  virtual ~Port() = default;
  virtual int Serve() = 0;
};
struct Answer : Port {
  int Serve() override { return 42; }
};

// Turns the outcome of a use into text so that one comparison covers both whether it threw and
// what it said. Exceptions other than RelayUnbound pass through and fail the test.
std::string UnboundText(const std::function<void()>& use) {
  try {
    use();
  } catch (const RelayUnbound& e) {
    return e.what();
  }
  return "served";
}

TEST(RelayTest, RefusesToServeUntilBoundThenServesItsTarget) {
  auto relay = Relay<Port>::New("answer relay");
  EXPECT_FALSE(relay->Bound());
  EXPECT_EQ(UnboundText([&] { relay->Get().Serve(); }), "answer relay is not bound");
  EXPECT_EQ(UnboundText([&] { (void)relay->Target(); }), "answer relay is not bound");

  relay->Bind(std::make_shared<Answer>());
  EXPECT_TRUE(relay->Bound());
  EXPECT_EQ(relay->Get().Serve(), 42);

  // One binding, to something: a second or an empty one is a fault of the
  // composition, not a quiet replacement.
  EXPECT_THROW(relay->Bind(std::make_shared<Answer>()), std::logic_error);
  // A fresh relay is used here, since the one above is already bound and could be refused for that
  // reason instead.
  EXPECT_THROW(Relay<Port>::New("other")->Bind(nullptr), std::invalid_argument);
}

TEST(RelayTest, TheStartUpCheckNamesTheFirstRelayLeftUnbound) {
  auto a = Relay<Port>::New("first");
  auto b = Relay<Port>::New("second");
  auto c = Relay<Port>::New("third");
  a->Bind(std::make_shared<Answer>());
  // The list holds the common base, so relays of different target types could be checked together.
  // The order of the list decides which name is reported.
  const std::vector<std::shared_ptr<RelayBase>> relays{a, b, c};
  EXPECT_EQ(UnboundText([&] { CheckRelaysBound(relays); }), "second is not bound");
  b->Bind(std::make_shared<Answer>());
  EXPECT_EQ(UnboundText([&] { CheckRelaysBound(relays); }), "third is not bound");
  c->Bind(std::make_shared<Answer>());
  EXPECT_NO_THROW(CheckRelaysBound(relays));
  // With no relays there is nothing unbound, so the empty list passes.
  EXPECT_NO_THROW(CheckRelaysBound({}));
}

// The target usually holds, through what it serves, the part that holds
// the relay: released, the pair is freed.
TEST(RelayTest, ReleasingLetsGoOfATargetThatHoldsTheRelay) {
  struct Holder : Port {
    std::shared_ptr<Relay<Port>> back;
    int Serve() override { return 7; }
  };
  auto relay = Relay<Port>::New("cycle");
  auto holder = std::make_shared<Holder>();
  holder->back = relay;
  // This closes a cycle of shared pointers: the relay owns the holder and the holder owns the
  // relay.
  relay->Bind(holder);
  std::weak_ptr<Holder> watch = holder;
  // From here the relay is the holder's only owner, so the next assertion shows that the relay
  // keeps its target alive.
  holder.reset();
  ASSERT_FALSE(watch.expired());

  // Release destroys the holder and with it the `back` reference. The local `relay` still owns the
  // relay itself, which is why it can be asked again below.
  relay->Release();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(relay->Bound());
  EXPECT_EQ(UnboundText([&] { relay->Get().Serve(); }), "cycle is not bound");
}

}  // namespace
}  // namespace tavok::shared::utils
