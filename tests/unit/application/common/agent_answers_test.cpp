// What an agent is given while the database does not answer in time: the
// answer this process last gave it, dropped by the changes that reach it,
// not given past a date it lists, nor while the invalidation channel is
// down; and the warnings its own input sets off, once a minute with a
// count.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/application/common/services/agent_answer_memory.hpp"
#include "internal/application/common/services/agent_record_limit.hpp"
#include "internal/application/common/services/agent_requests.hpp"
#include "internal/shared/db/db_error.hpp"
#include "tests/support/logs.hpp"

namespace tavok::application::common {
namespace {

using namespace std::chrono;
namespace inv = invalidation;
using Q = AgentQuestion;

// Starts 438,000 hours after a default Instant and moves only when a test adds to it, so a test
// sets the exact moment at which an answer runs out.
struct Clocked {
  shared::Instant now = shared::Instant{} + hours(24 * 365 * 50);
};

// The options hold the clock by reference: the Clocked must outlive the memory built from them,
// and a later change to its time is seen without building the memory again.
AgentAnswerMemory::Options At(Clocked& clock) {
  AgentAnswerMemory::Options o;
  o.now = [&clock] { return clock.now; };
  return o;
}

// Each question answered once for agent 7.
void Fill(AgentAnswerMemory& m) {
  // Call this only with the channel up. Ticket() is empty while it is down, and the dereference
  // below needs a value.
  for (Q q : {Q::NodeConfig, Q::NodeSubscribers, Q::ForwardRules, Q::ExitEndpoint, Q::Handshake}) {
    m.Remember(*m.Ticket(), q, 7, "v", "{\"q\":" + std::to_string(static_cast<int>(q)) + "}");
  }
}

// Walks the questions in the same order as Fill, so the result can be compared with a literal
// list. A question added to one list belongs in the other and in the expected lists too. Only the
// presence of an answer is checked here, not its text.
std::vector<Q> Kept(AgentAnswerMemory& m) {
  std::vector<Q> out;
  for (Q q : {Q::NodeConfig, Q::NodeSubscribers, Q::ForwardRules, Q::ExitEndpoint, Q::Handshake}) {
    if (m.Recall(q, 7, "v")) out.push_back(q);
  }
  return out;
}

TEST(AgentAnswerMemory, ChangesDropWhatTheyReach) {
  const std::vector<Q> all = {Q::NodeConfig, Q::NodeSubscribers, Q::ForwardRules, Q::ExitEndpoint, Q::Handshake};
  struct Case {
    std::string_view kind;
    std::vector<Q> left;
  };
  // A subscription change takes away the subscriber list and the forward rules and leaves the
  // other three answers. Each of the other seven kinds empties the memory.
  for (const Case& c :
       {Case{inv::kKindSubscription, {Q::NodeConfig, Q::ExitEndpoint, Q::Handshake}}, Case{inv::kKindPlan, {}},
        Case{inv::kKindNode, {}}, Case{inv::kKindResourceGroup, {}}, Case{inv::kKindSetting, {}},
        Case{inv::kKindForwardRule, {}}, Case{inv::kKindForwardAgent, {}}, Case{inv::kKindAll, {}}}) {
    SCOPED_TRACE(std::string(c.kind));
    // A new memory for each kind, so what one kind dropped cannot pass for the work of the next.
    AgentAnswerMemory m;
    m.OnChannelState(true);
    Fill(m);
    // Without this check the seven kinds that expect an empty list would pass even if nothing had
    // been remembered.
    ASSERT_EQ(Kept(m), all);
    // The change names id 42 while the answers belong to agent 7: they are dropped by kind,
    // without the id having to match the agent.
    m.OnInvalidation({std::string(c.kind), {42}, "updated", "other"});
    EXPECT_EQ(Kept(m), c.left);
  }
}

TEST(AgentAnswerMemory, NothingWhileTheChannelIsDownNorFromBeforeAGap) {
  AgentAnswerMemory m;
  EXPECT_FALSE(m.Ticket()) << "a listener starts with the channel down";
  m.OnChannelState(true);
  Fill(m);
  m.OnChannelState(false);
  EXPECT_TRUE(Kept(m).empty());
  EXPECT_FALSE(m.Ticket());
  m.OnChannelState(true);
  EXPECT_TRUE(Kept(m).empty()) << "changes were missed while it was down";

  // A read that began before a change never lands.
  const auto ticket = *m.Ticket();
  m.OnInvalidation({std::string(inv::kKindNode), {1}, "updated", "other"});
  // The ticket was taken before the change, so this answer is discarded although the channel is
  // up. That is why a ticket has to be taken before the store is read, not when the answer is
  // ready.
  m.Remember(ticket, Q::NodeConfig, 7, "v", "{}");
  EXPECT_FALSE(m.Recall(Q::NodeConfig, 7, "v"));
}

TEST(AgentAnswerMemory, NotGivenPastItsDateAndKeptApart) {
  Clocked clock;
  AgentAnswerMemory m(At(clock));
  m.OnChannelState(true);
  m.Remember(*m.Ticket(), Q::NodeSubscribers, 7, "", "[1]", clock.now + seconds(5));
  // The same agent and question twice, differing only in the fourth argument: that text is part of
  // the key, so neither answer replaces the other.
  m.Remember(*m.Ticket(), Q::NodeConfig, 7, "vless", "{\"protocol\":\"vless\"}");
  m.Remember(*m.Ticket(), Q::NodeConfig, 7, "", "{\"protocol\":\"trojan\"}");
  EXPECT_EQ(*m.Recall(Q::NodeConfig, 7, "vless"), "{\"protocol\":\"vless\"}");
  EXPECT_EQ(*m.Recall(Q::NodeConfig, 7, ""), "{\"protocol\":\"trojan\"}");
  EXPECT_FALSE(m.Recall(Q::NodeConfig, 8, "")) << "another agent's answer is not this one's";
  EXPECT_TRUE(m.Recall(Q::NodeSubscribers, 7, ""));
  // Lands exactly on the date given above, which shows that the end is exclusive: at the date
  // itself the answer is already withheld.
  clock.now += seconds(5);
  EXPECT_FALSE(m.Recall(Q::NodeSubscribers, 7, "")) << "a listed subscription ended";
  m.Forget(Q::NodeConfig, 7, "");
  EXPECT_FALSE(m.Recall(Q::NodeConfig, 7, ""));
}

TEST(AgentAnswerMemory, BoundedInBytesAndEntries) {
  AgentAnswerMemory::Options o;
  o.max_entries = 3;
  AgentAnswerMemory few(o);
  few.OnChannelState(true);
  // Nothing is recalled in between, so the order of use is the order of insertion, and agent 4
  // pushes out agent 1.
  for (std::uint64_t agent = 1; agent <= 4; ++agent) few.Remember(*few.Ticket(), Q::NodeConfig, agent, "", "{}");
  EXPECT_EQ(few.Entries(), 3u);
  EXPECT_FALSE(few.Recall(Q::NodeConfig, 1, "")) << "the least recently used goes";

  // Takes back the bound of three entries, so that the byte bound is what limits the next memory.
  o = {};
  o.max_bytes = 4096;
  AgentAnswerMemory small(o);
  small.OnChannelState(true);
  for (std::uint64_t agent = 1; agent <= 10; ++agent) {
    small.Remember(*small.Ticket(), Q::NodeSubscribers, agent, "", std::string(1000, 'x'));
    // Ten texts of 1,000 bytes make 10,000, so at most four can be held at once. The bound is
    // checked after each insertion, not just at the end.
    EXPECT_LE(small.Bytes(), 4096u);
  }
  EXPECT_TRUE(small.Recall(Q::NodeSubscribers, 10, ""));
  small.Remember(*small.Ticket(), Q::NodeSubscribers, 11, "", std::string(5000, 'x'));
  EXPECT_FALSE(small.Recall(Q::NodeSubscribers, 11, "")) << "an answer over the whole bound is not kept";
}

// The budget: a request whose token check found the store away asks it
// nothing; one whose time is spent waits no more; a slow store costs what
// is left.
TEST(AgentStoreCalls, WithinTheBudget) {
  AgentStoreCalls calls(shared::utils::TaskLane::OnOwnPool("agent-store", 2, testing::QuietLogger()));
  // Set by the first job alone: if it stays false, that job never ran.
  bool asked = false;
  const auto now = steady_clock::now();
  // Two seconds are left here, so the refusal comes from the flag and not from the time.
  EXPECT_THROW(calls.Call(AgentBudget{now + seconds(2), true},
                          [&asked] {
                            asked = true;
                            return 1;
                          }),
               shared::db::StoreUnavailable);
  // The reverse case: the flag is clear, but the deadline passed a millisecond ago.
  EXPECT_THROW(calls.Call(AgentBudget{now - milliseconds(1), false}, [] { return 1; }), shared::db::StoreUnavailable);
  EXPECT_FALSE(asked);
  const auto started = steady_clock::now();
  EXPECT_THROW(calls.Call(AgentBudget{started + milliseconds(100), false},
                          [] {
                            // The job sleeps on after Call has thrown, so it captures nothing from
                            // this test.
                            std::this_thread::sleep_for(milliseconds(500));
                            return 1;
                          }),
               shared::db::StoreUnavailable);
  // Under 400 ms proves that the caller left before the 500 ms job ended, with 300 ms to spare
  // over its budget of 100.
  EXPECT_LT(steady_clock::now() - started, milliseconds(400));
  EXPECT_EQ(calls.Call(AgentBudget::From(steady_clock::now()), [] { return 5; }), 5);
}

TEST(AgentRecordLimit, OnceAWindowWithTheCount) {
  testing::LogCapture logs;
  auto now = steady_clock::now();
  AgentRecordLimit::Options o;
  o.clock = [&now] { return now; };
  AgentRecordLimit limit(logs.Logger(), o);
  constexpr const char* kMsg = "skipping traffic of subscriptions the node does not serve";
  const auto records = [&] { return logs.WithMessage(kMsg); };

  for (int i = 0; i < 1000; ++i) limit.Warn(kMsg, "node_id", 1, "sids", std::vector<std::string>{"sub_x"});
  limit.Warn(kMsg, "node_id", 2, "sids", std::vector<std::string>{"sub_y"});
  // The same number under another field name counts as another agent, which gives the third
  // record.
  limit.Warn(kMsg, "agent_id", 1, "sids", std::vector<std::string>{"sub_y"});
  ASSERT_EQ(records().size(), 3u) << "the first of each agent at once, with its details";
  EXPECT_EQ(records()[0].value("sids", nlohmann::json()).dump(), "[\"sub_x\"]");

  now += seconds(59);
  limit.Flush();
  EXPECT_EQ(records().size(), 3u) << "nothing before the minute ends";
  now += seconds(1);
  limit.Flush();
  ASSERT_EQ(records().size(), 4u) << "the count of the repeated one, none for the others";
  EXPECT_EQ(records()[3].value("node_id", 0), 1);
  // Of 1,000 warnings the first was written in full, which leaves 999 to count.
  EXPECT_EQ(records()[3].value("repeated", 0), 999);

  // Going on: a line a minute, never the first again; a quiet minute
  // closes the window, and the next mistake is written at once.
  limit.Warn(kMsg, "node_id", 1);
  // The flush that wrote the count left the window open, so these two are counted and not written.
  limit.Warn(kMsg, "node_id", 1);
  EXPECT_EQ(records().size(), 4u);
  now += seconds(60);
  limit.Flush();
  ASSERT_EQ(records().size(), 5u);
  EXPECT_EQ(records()[4].value("repeated", 0), 2);
  // Nothing was repeated in this minute, so the flush writes no line and closes the window. The
  // warning after it is the sixth record.
  now += seconds(60);
  limit.Flush();
  limit.Warn(kMsg, "node_id", 1);
  EXPECT_EQ(records().size(), 6u);

  // A disconnect writes the agent's count at once.
  limit.Warn(kMsg, "node_id", 1);
  limit.AgentGone("node_id", 1);
  ASSERT_EQ(records().size(), 7u);
  EXPECT_EQ(records()[6].value("repeated", 0), 1);
  // The count was already written and cleared, so a second disconnect adds nothing.
  limit.AgentGone("node_id", 1);
  EXPECT_EQ(records().size(), 7u);
}

}  // namespace
}  // namespace tavok::application::common
