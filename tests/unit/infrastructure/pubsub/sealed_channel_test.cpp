/*
 * Seals JSON messages for a channel and checks what a receiver admits. SealMessage adds scope,
 * send time, message ID and signature to a body, ReadSeal gets them back, and SealHolds tests the
 * signature for a key and channel. The receiver tests call Subscribing, pass sealed strings to
 * Admit, and use captured log records as evidence of why and how often messages were refused. Two
 * times are involved: the identity's clock dates the messages, and a steady clock, which a test
 * may supply, divides the log records into minutes.
 */
#include "internal/infrastructure/pubsub/sealed_channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/channel_identity.hpp"
#include "tests/support/logs.hpp"

namespace tavok::infrastructure::pubsub {
namespace {

constexpr char kChannel[] = "tavok:invalidation";
constexpr char kScope[] = "0123456789abcdef";

TEST(ChannelSeal, TheMessageKeepsItsMembersFirstAndTheSealFollows) {
  const std::string key = ChannelKey("secret");
  const std::string body = R"({"subscription_id":7,"subscription_sid":"sub_x","change_type":"update","timestamp":1})";
  const std::string sealed = SealMessage(key, kChannel, body, {kScope, 1700000000123, "00ff"});
  // ordered_json keeps members in the order of the text. Plain json would sort them by name and
  // hide the order being checked.
  const auto j = nlohmann::ordered_json::parse(sealed);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"subscription_id", "subscription_sid", "change_type", "timestamp", "scope",
                                            "sent_ms", "message_id", "signature"}));
  const auto stamp = ReadSeal(sealed);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->scope, kScope);
  EXPECT_EQ(stamp->sent_ms, 1700000000123);
  EXPECT_EQ(stamp->id, "00ff");
  EXPECT_TRUE(SealHolds(key, kChannel, sealed));
  EXPECT_FALSE(SealHolds(key, "tavok:agents", sealed)) << "the channel is signed";
  EXPECT_FALSE(SealHolds(ChannelKey("other"), kChannel, sealed));

  // With no members in the body, a comma written before the first seal member would make the
  // result unparsable, hence the parse here.
  const std::string empty = SealMessage(key, kChannel, "{}", {kScope, 5, "ab"});
  EXPECT_TRUE(nlohmann::json::parse(empty).is_object()) << empty;
  EXPECT_TRUE(ReadSeal(empty)) << empty;
  // The seal is added as members of an object, so an array has no place for it and is rejected by
  // an exception.
  EXPECT_THROW(SealMessage(key, kChannel, "[1]", {kScope, 5, "ab"}), std::invalid_argument);

  // Unsealed text must give a plain no from both functions, without an exception, even when it is
  // empty or not JSON. The last entry has all four seal members, with "zz" as its signature.
  for (const char* unsealed : {"", "not json", "{}", R"({"a":1})", R"({"a":1,"signature":"00"})",
                               R"({"scope":"ab","sent_ms":1,"message_id":"cd","signature":"zz"})"}) {
    EXPECT_FALSE(ReadSeal(unsealed)) << unsealed;
    EXPECT_FALSE(SealHolds(key, kChannel, unsealed)) << unsealed;
  }
}

// Every way a message from outside is not one of this deployment's, fresh
// and new, is refused, each logged once under its reason, and nothing of
// it is taken.
TEST(SealedChannel, RefusesWhatIsNotFreshOnceAndOurs) {
  testing::LogCapture logs;
  const auto identity = testing::TestChannelIdentity(kScope);
  SealedChannel channel(kChannel, identity, logs.Logger(), "unreadable invalidation");
  // Reads the same clock the channel was given, so the ages in the cases are exact offsets from
  // the channel's own time.
  const auto now = [&] { return identity.clock->NowMillis(); };
  const std::string body = R"({"kind":"node","ids":[1],"change":"updated","origin":"o"})";
  // Each call takes a new message ID, so two messages with the same body are not repeats of each
  // other. An empty key stands for the identity's own key.
  auto sealed_at = [&](std::int64_t sent_ms, const std::string& key = "", const std::string& scope = kScope,
                       const std::string& ch = kChannel) {
    return SealMessage(key.empty() ? identity.key : key, ch, body, {scope, sent_ms, NewMessageID()});
  };

  channel.Subscribing();
  // Admitted once here, which is what makes the same string a repeat in the first case.
  const std::string fresh = sealed_at(now());
  ASSERT_TRUE(channel.Admit(fresh));

  // Both words have seven letters, so the edited text is still valid JSON of the same length and
  // the signature is what gives the change away.
  std::string edited = sealed_at(now());
  edited.replace(edited.find("updated"), 7, "deleted");
  struct Case {
    const char* name;
    std::string payload;
    Refusal reason;
  };
  // The time cases lie one second outside the window on either side. The oversized payload puts
  // 2,097,152 spaces in front of the message already admitted; it is expected under Oversized, not
  // Repeated, so size is judged before repetition.
  const std::vector<Case> cases = {
      {"recorded and published again", fresh, Refusal::Repeated},
      {"edited", edited, Refusal::BadSignature},
      {"unsigned", body, Refusal::Unsigned},
      {"not JSON", "not json", Refusal::Unsigned},
      {"signed with another key", sealed_at(now(), ChannelKey("another secret")), Refusal::BadSignature},
      {"moved from another channel", sealed_at(now(), "", kScope, "tavok:agents"), Refusal::BadSignature},
      {"another deployment's", sealed_at(now(), "", "fedcba9876543210"), Refusal::Foreign},
      {"old", sealed_at(now() - kFreshWindowMs - 1000), Refusal::Old},
      {"from beyond the window ahead", sealed_at(now() + kFreshWindowMs + 1000), Refusal::Future},
      {"oversized", std::string(2 << 20, ' ') + fresh, Refusal::Oversized},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(channel.Admit(c.payload)) << c.name;
    // Again: counted, not logged a second time within the minute.
    EXPECT_FALSE(channel.Admit(c.payload)) << c.name;
  }
  std::set<Refusal> seen;
  // A reason is checked once, with its first case: of the three BadSignature rows, "edited" is the
  // one compared. Foreign is left out because it is logged under a different message, counted
  // after the loop.
  for (const auto& c : cases) {
    // The record of a reason shows the first message refused for it.
    if (c.reason == Refusal::Foreign || !seen.insert(c.reason).second) continue;
    std::size_t records = 0;
    for (const auto& r : logs.WithMessage("message refused on a server channel")) {
      if (r["reason"] == RefusalName(c.reason)) {
        ++records;
        EXPECT_EQ(r["channel"], kChannel);
        // The record holds at most 256 bytes of the payload, while its length field gives the full
        // size.
        EXPECT_LE(r["payload"].get<std::string>().size(), 256u) << c.name;
        EXPECT_EQ(r["length"], c.payload.size()) << c.name;
      }
    }
    EXPECT_EQ(records, 1u) << c.name;
  }
  EXPECT_EQ(logs.WithMessage("message of another deployment ignored").size(), 1u);

  // Made before this receiver first subscribed (within the window): it
  // can only have been recorded elsewhere and published again.
  SealedChannel late(kChannel, identity, testing::QuietLogger(), "unreadable invalidation");
  const std::string before = sealed_at(now() - 2000);
  late.Subscribing();
  EXPECT_FALSE(late.Admit(before));
  // The same receiver takes a message dated now, so the refusal above came from the earlier date
  // and not from the receiver's setup.
  EXPECT_TRUE(late.Admit(sealed_at(now())));
}

// After the first refusal of a reason, the rest of its minute is one
// record, written when the minute ends (no later refusal needed to carry
// it) or when the receiver stops: the count, and what the record shows of
// the last one refused. A minute that ends with nothing to write closes,
// and the next refusal is written at once.
TEST(SealedChannel, TheRestOfAMinuteIsWrittenWhenItEndsOrWhenTheReceiverStops) {
  const auto identity = testing::TestChannelIdentity(kScope);
  // Refuses the n-th message of the case's reason, `size` bytes long.
  using RefuseFn = std::function<void(SealedChannel&, int n, std::size_t size)>;
  // The letter tells which message a record shows: n = 2 with size 400 gives 400 times "c".
  const auto text = [](int n, std::size_t size) { return std::string(size, static_cast<char>('a' + n)); };
  // Signed with the right key for the right channel, so the signature holds and the scope alone
  // makes it foreign. Here size counts the padding, not the whole message, which does no harm
  // because this case does not compare the length.
  const auto foreign = [&](int n, std::size_t size) {
    const std::string body = R"({"pad":")" + text(n, size) + R"("})";
    return SealMessage(identity.key, kChannel, body, {"fedcba9876543210", identity.clock->NowMillis(), NewMessageID()});
  };
  struct Case {
    const char* record;
    RefuseFn refuse;
    bool shows_payload;
    bool shows_error;
  };
  // The first two kinds are found by Admit. An unreadable message is reported by the caller
  // through Refuse, with its own error text.
  const std::vector<Case> cases = {
      {"message refused on a server channel",
       [&](SealedChannel& c, int n, std::size_t size) { EXPECT_FALSE(c.Admit(text(n, size))); }, true, false},
      {"message of another deployment ignored",
       [&](SealedChannel& c, int n, std::size_t size) { EXPECT_FALSE(c.Admit(foreign(n, size))); }, false, false},
      {"unreadable invalidation",
       [&](SealedChannel& c, int n, std::size_t size) {
         c.Refuse(Refusal::Unreadable, text(n, size), "error " + std::to_string(n));
       },
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    testing::LogCapture logs;
    // Time stands still until the test adds to it; the channel's clock function captures this
    // variable by reference and so sees each step.
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    SealedChannel channel(kChannel, identity, logs.Logger(), "unreadable invalidation", [&now] { return now; });
    const auto records = [&] { return logs.WithMessage(c.record); };
    // Checks the newest record. Its count covers the refusals since the previous record, while the
    // payload and error belong to the last of them; a 400-byte message shows length 400 and its
    // first 256 bytes.
    const auto last_shows = [&](int n, std::size_t size, std::size_t count) {
      const auto r = records().back();
      EXPECT_EQ(r["channel"], kChannel);
      EXPECT_EQ(r["refused"], count);
      if (!c.shows_payload) return;
      EXPECT_EQ(r["length"], size);
      EXPECT_EQ(r["payload"], text(n, std::min<std::size_t>(size, 256)));
      if (c.shows_error) {
        EXPECT_EQ(r["error"], "error " + std::to_string(n));
      }
    };

    c.refuse(channel, 0, 10);
    ASSERT_EQ(records().size(), 1u) << "the first at once";
    last_shows(0, 10, 1);
    // Messages 1 and 2 fall into the minute that message 0 opened. At 59 seconds they are still
    // just counted; at 60 one record reports two refusals and shows message 2.
    c.refuse(channel, 1, 300);
    c.refuse(channel, 2, 400);
    now += std::chrono::seconds(59);
    channel.WriteDue();
    ASSERT_EQ(records().size(), 1u) << "counted within the minute";

    now += std::chrono::seconds(1);
    channel.WriteDue();
    ASSERT_EQ(records().size(), 2u) << "written when the minute ends";
    last_shows(2, 400, 2);
    // A second call at the same moment must add nothing; the count of two records below confirms
    // it.
    channel.WriteDue();
    now += std::chrono::seconds(30);
    // This is second 90, inside the minute that began at 60, so the refusal waits and is written
    // at 120.
    c.refuse(channel, 3, 20);
    ASSERT_EQ(records().size(), 2u) << "a new minute started with that record";
    now += std::chrono::seconds(30);
    channel.WriteDue();
    ASSERT_EQ(records().size(), 3u);
    last_shows(3, 20, 1);

    // The minute from 120 to 180 stays empty and closes. Message 4 therefore meets no open minute
    // and is logged directly.
    now += std::chrono::seconds(60);
    channel.WriteDue();
    ASSERT_EQ(records().size(), 3u) << "a minute without refusals writes nothing";
    c.refuse(channel, 4, 30);
    ASSERT_EQ(records().size(), 4u) << "and the next refusal is written at once";
    last_shows(4, 30, 1);

    // Messages 5 and 6 are counted in the minute message 4 opened. WriteAll does not wait for its
    // end, and a second call finds nothing left to write.
    c.refuse(channel, 5, 40);
    c.refuse(channel, 6, 50);
    channel.WriteAll();
    ASSERT_EQ(records().size(), 5u) << "what is left, when the receiver stops";
    last_shows(6, 50, 2);
    channel.WriteAll();
    EXPECT_EQ(records().size(), 5u);
  }
}

TEST(SealedChannel, NeedsItsKeyScopeAndClock) {
  auto identity = testing::TestChannelIdentity();
  identity.key.clear();
  EXPECT_THROW(SealedChannel(kChannel, identity, testing::QuietLogger(), "x"), std::invalid_argument);
  // Built afresh, because the key cleared above would otherwise cause the exception and hide
  // whether the missing clock does.
  identity = testing::TestChannelIdentity();
  identity.clock.reset();
  EXPECT_THROW(SealedChannel(kChannel, identity, testing::QuietLogger(), "x"), std::invalid_argument);
}

}  // namespace
}  // namespace tavok::infrastructure::pubsub
