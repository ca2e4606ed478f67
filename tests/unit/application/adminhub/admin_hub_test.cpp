/*
 * Tests the hub that sends node and agent events to administrators' server-sent event streams. A
 * test registers streams, triggers a broadcast by hand and drains the queued frames, with a fake
 * status source behind the snapshots and a manual clock behind ids, timestamps and expiry. Between
 * them the tests cover the limits on streams, queues and replay, who receives which event, and the
 * exact bytes of a frame. Draining empties a queue, so the order of broadcasts and drains in a
 * test matters.
 */
#include "internal/application/adminhub/admin_hub.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/logs.hpp"
#include "tests/support/manual_clock.hpp"

namespace tavok::application::adminhub {
namespace {

using namespace std::chrono_literals;

// Answers from entries and notes in asked which SIDs were requested, so tests can check the
// queries as well as the frames. An empty request means every entry; unknown SIDs are simply not
// visited.
class FakeStatus : public StatusQuerier {
 public:
  void VisitBatchStatus(const std::vector<std::string>& sids, const StatusVisitor& visit) override {
    std::lock_guard lock(mu);
    asked.push_back(sids);
    for (const auto& [sid, data] : entries) {
      if (sids.empty() || std::find(sids.begin(), sids.end(), sid) != sids.end()) visit(sid, data);
    }
  }
  std::mutex mu;
  StatusMap entries;
  std::vector<std::vector<std::string>> asked;
};

// Takes the frames out of the queue: a second call returns only what was sent since. Some tests
// call it just to make room.
std::vector<std::string> Frames(SSEConn& conn) {
  std::vector<Frame> frames;
  conn.Send.Drain(frames);
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(*f);
  return out;
}

// The parts of one frame.
struct Parsed {
  std::string id;
  std::string event;
  nlohmann::ordered_json data;
};
// The offsets are the lengths of the markers: 4 for "id: ", 8 for the event marker with its line
// break, 7 for the data marker, and 9 for that plus the two closing line breaks. For "id:
// 5-0\nevent: x\ndata: {}\n\n" the markers are at 7 and 16, which gives "5-0", "x" and "{}".
Parsed Parse(const std::string& frame) {
  Parsed p;
  EXPECT_EQ(frame.substr(0, 4), "id: ");
  const auto ev = frame.find("\nevent: ");
  const auto data = frame.find("\ndata: ");
  EXPECT_EQ(frame.substr(frame.size() - 2), "\n\n");
  p.id = frame.substr(4, ev - 4);
  p.event = frame.substr(ev + 8, data - ev - 8);
  const std::string json = frame.substr(data + 7, frame.size() - data - 9);
  // A line break inside the JSON would end the data line early.
  EXPECT_EQ(json.find('\n'), std::string::npos);
  // The ordered type keeps the keys as they were sent, so tests can compare a dump as text.
  p.data = nlohmann::ordered_json::parse(json);
  return p;
}

class AdminHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zeros take defaults, among them five streams and 100 cached frames. The node interval of
    // 60000 ms keeps the hub's own ticks out of the way, so the snapshots seen are those a test
    // triggers.
    hub_ = std::make_unique<AdminHub>(logs_.Logger(), testing::UnlimitedRecords(logs_.Logger()),
                                      AdminHubConfig{0, 1000, 1000, 60000, 0, 0ms}, nodes_);
    hub_->Start();
    nodes_->entries = {{"node_a", {"Alpha", R"({"cpu_percent":1.5})"}}, {"node_b", {"Beta", R"({"cpu_percent":2.5})"}}};
  }

  // Opens a stream for node events only. The result is null when the hub refuses it.
  std::shared_ptr<SSEConn> Nodes(const std::string& id, std::uint64_t user, std::vector<std::string> filters = {}) {
    return hub_->RegisterConnWithSubscription(id, user, filters, {}, true, false);
  }

  // Time stands still until a test advances it, which makes ids and timestamps predictable.
  // Declared before hub_, so it is in place first and is destroyed after it.
  testing::ManualClock clock_{shared::Instant{} + std::chrono::hours(24 * 20000)};
  testing::LogCapture logs_;
  std::shared_ptr<FakeStatus> nodes_ = std::make_shared<FakeStatus>();
  std::unique_ptr<AdminHub> hub_;
};

// With c0 gone the administrator has four streams, so c6 fits and c7 does not. Five of these and
// one of the other administrator make 6.
TEST_F(AdminHubTest, EachAdministratorHoldsAtMostFiveStreams) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Nodes("c" + std::to_string(i), 1));
  EXPECT_FALSE(Nodes("c5", 1));
  EXPECT_TRUE(Nodes("other", 2));  // another administrator is not affected
  hub_->UnregisterConn("c0");
  hub_->UnregisterConn("c0");  // unknown by now: changes nothing
  EXPECT_TRUE(Nodes("c6", 1));
  EXPECT_FALSE(Nodes("c7", 1));
  EXPECT_EQ(hub_->GetConnCount(), 6u);
}

TEST_F(AdminHubTest, AStreamThatFallsBehindIsClosedAndCleanedUp) {
  auto slow = Nodes("slow", 1);
  auto fine = Nodes("fine", 1);
  for (int i = 0; i < 64; ++i) hub_->BroadcastNodeOnline("node_a", "Alpha");
  // Emptying this queue at 64 frames is what lets the stream survive the 65th, which the undrained
  // one does not.
  Frames(*fine);
  EXPECT_FALSE(slow->Closed());
  hub_->BroadcastNodeOnline("node_a", "Alpha");  // the 65th
  EXPECT_TRUE(slow->Closed());
  EXPECT_FALSE(fine->Closed());
  // Its slot is free at once: the browser may reconnect straight away.
  EXPECT_EQ(hub_->GetConnCount(), 1u);
  // With the stream still open this makes four, within the limit of five.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Nodes("again" + std::to_string(i), 1));
}

// A large fleet's snapshots are megabytes: a stream that does not read is
// closed once it holds the byte budget, one frame serves every stream that
// wants the same thing, and the replay ring keeps within its bytes.
TEST_F(AdminHubTest, StreamsAndTheReplayRingAreBoundedInBytesAndShareEachFrame) {
  // The quotes make it a valid JSON string, because a status is placed in the frame as it is.
  const std::string big = "\"" + std::string(std::size_t{3} << 20, 'x') + "\"";
  nodes_->entries.clear();
  for (int i = 0; i < 2; ++i) nodes_->entries["node_" + std::to_string(i)] = {"", big};  // ~6 MiB a frame
  // This stream is never drained. The reader gets the same frames but is drained on each tick, and
  // the two filtered streams share one filter under different administrators.
  auto stalled = Nodes("stalled", 1);
  auto reader = Nodes("reader", 1);
  auto filtered1 = Nodes("filtered1", 2, {"node_0"});
  auto filtered2 = Nodes("filtered2", 3, {"node_0"});

  std::size_t ticks = 0;
  // The cap of ten ticks ends the loop if the stream is never closed.
  while (!stalled->Closed() && ticks < 10) {
    hub_->BroadcastNodeStatusTick();
    ++ticks;
    std::vector<Frame> a, b, c;
    reader->Send.Drain(a);
    filtered1->Send.Drain(b);
    filtered2->Send.Drain(c);
    ASSERT_EQ(b.size(), 1u);
    ASSERT_EQ(c.size(), 1u);
    // Compares addresses, not contents: both queues must point to the same frame in memory.
    EXPECT_EQ(b[0].get(), c[0].get()) << "one frame for the same filter";
  }
  // The whole 6 MiB frames that fit into the budget, plus the one that goes over it and closes the
  // stream.
  EXPECT_EQ(ticks, kSSEQueueBytes / (std::size_t{6} << 20) + 1);
  EXPECT_FALSE(reader->Closed());
  EXPECT_EQ(hub_->GetConnCount(), 3u);

  // Ten more large frames push the replay ring towards its byte limit.
  for (int i = 0; i < 10; ++i) {
    hub_->BroadcastNodeStatusTick();
    std::vector<Frame> drained;
    reader->Send.Drain(drained);
  }
  std::size_t replay = 0;
  for (const auto& f : hub_->GetEventsAfter(1, "", kKindNode, {})) replay += f->size();
  // Without this an empty ring would pass the upper bound as well.
  EXPECT_GT(replay, 0u);
  EXPECT_LE(replay, kSSEReplayBytes);
}

// An id is the time in milliseconds, a dash and a counter that goes back to 0 when the millisecond
// changes. The generator is handed no clock, so it has to read the time that clock_ controls.
TEST_F(AdminHubTest, EventIDsCountWithinAMillisecond) {
  EventIDGenerator ids;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
  EXPECT_EQ(ids.Generate(), std::to_string(ms) + "-0");
  EXPECT_EQ(ids.Generate(), std::to_string(ms) + "-1");
  clock_.Advance(1ms);
  EXPECT_EQ(ids.Generate(), std::to_string(ms + 1) + "-0");
}

TEST_F(AdminHubTest, SingleEventsReachTheStreamsThatWantThem) {
  auto all = Nodes("all", 1);
  auto mine = Nodes("mine", 1, {"node_a"});
  auto other = Nodes("other", 2, {"node_b"});
  // Wants forward agent events only, the reverse of what Nodes asks for.
  auto agents = hub_->RegisterConnWithSubscription("agents", 3, {}, {}, false, true);
  hub_->BroadcastNodeOnline("node_a", "Alpha");

  const auto got = Frames(*all);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Frames(*mine), got);  // one frame, one id, for every stream
  EXPECT_TRUE(Frames(*other).empty());
  EXPECT_TRUE(Frames(*agents).empty());
  const Parsed p = Parse(got[0]);
  EXPECT_EQ(p.event, "node:online");
  // The timestamp in the data is in seconds, while the id counts milliseconds.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  EXPECT_EQ(p.data.dump(), R"({"type":"node:online","agentId":"node_a","agentName":"Alpha","timestamp":)" +
                               std::to_string(seconds) + "}");

  // The empty name must be left out of the JSON altogether, not sent as an empty string.
  hub_->BroadcastForwardAgentOffline("fa_1", "");
  EXPECT_TRUE(Frames(*all).empty());
  const auto agent_frames = Frames(*agents);
  ASSERT_EQ(agent_frames.size(), 1u);
  EXPECT_FALSE(Parse(agent_frames[0]).data.contains("agentName"));
}

// Names and statuses come from agents and administrators; in a frame they
// are JSON strings that cannot end a page's script.
TEST_F(AdminHubTest, TextInFramesIsJSONEncodedForPages) {
  auto all = Nodes("all", 1);
  hub_->BroadcastNodeOnline("node_a", "</script><b>&");
  const auto got = Frames(*all);
  ASSERT_EQ(got.size(), 1u);
  // Looks at the raw bytes, where the characters must be escaped; parsing the frame must then give
  // back the original name.
  EXPECT_EQ(got[0].find('<'), std::string::npos);
  EXPECT_NE(got[0].find(R"(\u003c/script\u003e\u003cb\u003e\u0026)"), std::string::npos);
  EXPECT_EQ(Parse(got[0]).data["agentName"], "</script><b>&");
}

TEST_F(AdminHubTest, StatusTicksSendFullAndFilteredSnapshots) {
  auto all = Nodes("all", 1);
  auto only_b = Nodes("only_b", 2, {"node_b", "node_z"});
  auto nothing = Nodes("nothing", 3, {"node_z"});
  hub_->BroadcastNodeStatusTick();
  // One query serves the three streams, and the filtered frames are cut from its result.
  ASSERT_EQ(nodes_->asked.size(), 1u);
  EXPECT_TRUE(nodes_->asked[0].empty());  // an unfiltered stream: every node

  const auto full = Frames(*all);
  ASSERT_EQ(full.size(), 1u);
  const Parsed p = Parse(full[0]);
  EXPECT_EQ(p.event, "nodes:status");
  EXPECT_EQ(
      p.data["agents"].dump(),
      R"({"node_a":{"name":"Alpha","status":{"cpu_percent":1.5}},"node_b":{"name":"Beta","status":{"cpu_percent":2.5}}})");
  const auto filtered = Frames(*only_b);
  ASSERT_EQ(filtered.size(), 1u);
  // node_z has no entry, so node_b alone is left.
  EXPECT_EQ(Parse(filtered[0]).data["agents"].size(), 1u);
  // Different content needs an id of its own.
  EXPECT_NE(Parse(filtered[0]).id, p.id);
  // A filter that matches nothing gets no frame at all, rather than one with an empty list.
  EXPECT_TRUE(Frames(*nothing).empty());

  // Without unfiltered streams only the wanted nodes are asked for.
  hub_->UnregisterConn("all");
  hub_->BroadcastNodeStatusTick();
  // The two filters name node_z twice, but it is asked for once.
  EXPECT_EQ(nodes_->asked.back(), (std::vector<std::string>{"node_b", "node_z"}));
  EXPECT_EQ(Frames(*only_b).size(), 1u);

  // Nothing known: nothing sent.
  nodes_->entries.clear();
  hub_->BroadcastNodeStatusTick();
  EXPECT_TRUE(Frames(*only_b).empty());
}

// A snapshot's bytes, which the administrators' pages parse: the entries
// in SID order, a name only when there is one, a missing status as null,
// texts escaped for pages, a filter's own entries only.
TEST_F(AdminHubTest, SnapshotFramesAreWrittenByteForByte) {
  struct Case {
    const char* name;
    StatusMap entries;
    std::vector<std::string> filter;
    std::string agents;
  };
  // Entries and filter are listed out of order on purpose: the filter names node_c first, yet the
  // expected text starts with node_a. A status such as "1" is copied in as JSON, so it appears as
  // the number 1.
  const std::vector<Case> cases{
      {"names and statuses",
       {{"node_b", {"Beta", "{}"}}, {"node_a", {"Alpha", R"({"cpu_percent":1.5})"}}},
       {},
       R"({"node_a":{"name":"Alpha","status":{"cpu_percent":1.5}},"node_b":{"name":"Beta","status":{}}})"},
      {"no name, no status", {{"node_a", {"", ""}}}, {}, R"({"node_a":{"status":null}})"},
      {"text for pages",
       {{"node_<a>", {"</script>&", "{}"}}},
       {},
       R"({"node_\u003ca\u003e":{"name":"\u003c/script\u003e\u0026","status":{}}})"},
      {"a filter",
       {{"node_a", {"A", "1"}}, {"node_b", {"B", "2"}}, {"node_c", {"C", "3"}}},
       {"node_c", "node_a"},
       R"({"node_a":{"name":"A","status":1},"node_c":{"name":"C","status":3}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Advance(1ms);  // the ids' sequence starts again
    nodes_->entries = c.entries;
    auto stream = Nodes("s", 1, c.filter);
    hub_->BroadcastNodeStatusTick();
    const auto frames = Frames(*stream);
    // Closed before the next case, so that its snapshot is made for its own stream alone.
    hub_->UnregisterConn("s");
    ASSERT_EQ(frames.size(), 1u);
    const auto since_epoch = clock_.Now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    EXPECT_EQ(frames[0], "id: " + std::to_string(ms) + "-0\nevent: nodes:status\ndata: {\"type\":\"nodes:status\"," +
                             "\"timestamp\":" + std::to_string(seconds) + ",\"agents\":" + c.agents + "}\n\n");
  }
}

TEST_F(AdminHubTest, ReplayReturnsWhatCameAfterTheLastSeenFrame) {
  auto stream = Nodes("s1", 1);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    hub_->BroadcastNodeOnline(i == 1 ? "node_b" : "node_a", "N");
    // Gives each event a millisecond, and so an id, of its own.
    clock_.Advance(1ms);
  }
  hub_->BroadcastNodeStatusTick();
  for (const auto& f : Frames(*stream)) ids.push_back(Parse(f).id);
  ASSERT_EQ(ids.size(), 4u);

  auto replay = [&](const std::string& last, std::vector<std::string> filters) {
    std::vector<std::string> out;
    for (const auto& f : hub_->GetEventsAfter(1, last, kKindNode, filters)) out.push_back(Parse(*f).id);
    return out;
  };
  // The frame named by the id is itself left out. The ids are three single events, the second for
  // node_b, followed by one snapshot.
  EXPECT_EQ(replay(ids[0], {}), (std::vector<std::string>{ids[1], ids[2], ids[3]}));
  EXPECT_TRUE(replay(ids[3], {}).empty());  // the newest: nothing after it
  // An id that is not in the ring yields nothing, not the whole ring.
  EXPECT_TRUE(replay("1-0", {}).empty());   // not cached
  EXPECT_TRUE(hub_->GetEventsAfter(1, ids[0], kKindAgent, {}).empty());
  // A filtered stream gets no snapshots and no other node's events.
  EXPECT_EQ(replay(ids[0], {"node_a"}), (std::vector<std::string>{ids[2]}));

  // Five minutes is the default lifetime of a cached frame, and ids[0] is older than that by 3 ms.
  clock_.Advance(5min);
  EXPECT_TRUE(replay(ids[0], {}).empty());  // too old
}

// A frame that went to several streams of one administrator is kept once:
// a replay repeats nothing, and the ring holds its full size of frames.
TEST_F(AdminHubTest, TheReplayCacheKeepsEachFrameOnce) {
  std::vector<std::shared_ptr<SSEConn>> streams;
  for (int i = 0; i < 5; ++i) streams.push_back(Nodes("s" + std::to_string(i), 1));
  std::vector<std::string> ids;
  // One tick more than the 100 frames the ring holds. If it kept a copy per stream, five streams
  // would fill it in 20 ticks.
  for (int i = 0; i < 101; ++i) {
    hub_->BroadcastNodeStatusTick();
    clock_.Advance(1ms);
    for (auto& s : streams) {
      auto frames = Frames(*s);
      ASSERT_EQ(frames.size(), 1u);
      // The same frame went to the five streams, so its id is noted once.
      if (&s == &streams[0]) ids.push_back(Parse(frames[0]).id);
    }
  }
  const auto replayed = hub_->GetEventsAfter(1, ids[1], kKindNode, {});
  // The ring holds ids[1] to ids[100]; leaving out ids[1], the last one seen, gives 99.
  ASSERT_EQ(replayed.size(), 99u);  // ids[2] .. ids[100], each once
  EXPECT_EQ(Parse(*replayed.front()).id, ids[2]);
  EXPECT_EQ(Parse(*replayed.back()).id, ids[100]);
  EXPECT_TRUE(hub_->GetEventsAfter(1, ids[0], kKindNode, {}).empty());  // pushed out by the 101st
}

TEST_F(AdminHubTest, AStreamGetsAnInitialSnapshotOfWhatItWants) {
  auto b = Nodes("b", 1, {"node_b"});
  // Sends to this one stream without waiting for a tick, and asks the status source only for the
  // filter's nodes.
  hub_->BroadcastNodeStatusToConn(b);
  const auto frames = Frames(*b);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Parse(frames[0]).data["agents"].begin().key(), "node_b");
  EXPECT_EQ(nodes_->asked.back(), std::vector<std::string>{"node_b"});
}

TEST_F(AdminHubTest, ShutdownClosesEveryStreamAndRefusesNewOnes) {
  auto s = Nodes("s", 1);
  hub_->Shutdown();
  // A second shutdown must be harmless.
  hub_->Shutdown();
  EXPECT_TRUE(s->Closed());
  EXPECT_FALSE(Nodes("late", 2));
  EXPECT_EQ(hub_->GetConnCount(), 0u);
  hub_->BroadcastNodeOnline("node_a", "A");  // finds nobody, raises nothing
}

// Builds hubs without starting them and reads back the settings. With no configuration the
// defaults apply. In the second hub 999 is just under the lowest accepted interval of 1000 and
// falls back to 5000 ms, while the values of exactly 1000 are kept.
TEST(AdminHubSettingsTest, ZeroesAndShortIntervalsTakeTheDefaults) {
  AdminHub defaults(testing::QuietLogger(), testing::UnlimitedRecords(testing::QuietLogger()), std::nullopt);
  const auto& d = defaults.GetSettings();
  EXPECT_EQ(d.max_conns_per_user, 5);
  EXPECT_EQ(d.status_throttle, 5000ms);
  EXPECT_EQ(d.node_broadcast, 5000ms);
  EXPECT_EQ(d.event_cache_size, 100u);
  EXPECT_EQ(d.event_cache_ttl, 5min);
  AdminHub composed(testing::QuietLogger(), testing::UnlimitedRecords(testing::QuietLogger()),
                    AdminHubConfig{0, 1000, 1000, 999, 0, 0ms});
  EXPECT_EQ(composed.GetSettings().agent_broadcast, 1000ms);
  EXPECT_EQ(composed.GetSettings().node_broadcast, 5000ms);  // below 1000: the default
  EXPECT_EQ(composed.GetSettings().status_throttle, 1000ms);
}

}  // namespace
}  // namespace tavok::application::adminhub
