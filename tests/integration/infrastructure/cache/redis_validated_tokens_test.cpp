// The memory of validated agent tokens that every server process shares,
// against the real Redis: what one process's token check learnt from the
// database another recalls while the database is away, for ten minutes
// from that check; a revocation reaches every process, even a check that
// was in flight when it came; the connected agents' tokens are checked
// again while they stay connected.
#include "internal/infrastructure/cache/redis_validated_tokens.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "internal/application/node/usecases/validate_node_token_use_case.hpp"
#include "internal/domain/node/node.hpp"
#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/node_agent_fakes.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tcp_proxy.hpp"
#include "tests/support/test_env.hpp"

namespace tavok::infrastructure::cache {
namespace {

using namespace std::chrono;
using application::common::RememberedAgent;
using application::common::RememberedTokens;

const RememberedAgent kNode7{7, "node_777777777777", "edge-7"};
const RememberedAgent kNode8{8, "node_888888888888", "edge-8"};

// A node as the store holds it; its token is GenerateAPIToken's.
domain::node::NodePtr StoredNode(std::uint64_t id, const std::string& sid) {
  domain::node::NodeRecord record;
  record.ID = id;
  record.SID = sid;
  record.Name = "edge-" + std::to_string(id);
  record.ServerAddress = domain::node::valueobjects::NewServerAddress("198.51.100.41");
  record.AgentPort = 443;
  record.Protocol = domain::node::valueobjects::Protocol::Shadowsocks();
  record.EncryptionConfig = domain::node::valueobjects::NewEncryptionConfig("aes-256-gcm");
  record.TokenHash = shared::utils::SHA256Hex("the token before");
  return domain::node::ReconstructNode(std::move(record));
}

class RedisValidatedTokensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVOK_REQUIRE_SERVICES();
    cfg_ = testing::ScratchRedisConfig();
    redis_ = RedisClient::New(cfg_);
    store_ = std::make_shared<RedisValidatedTokenStore>(redis_);
  }
  // Every record written as it comes.
  static RememberedTokens::Options Memory() {
    RememberedTokens::Options o;
    o.records = testing::UnlimitedRecords(testing::QuietLogger());
    return o;
  }
  RememberedTokens::Options Clocked() {
    RememberedTokens::Options o = Memory();
    o.clock = [this] { return now_.load(); };
    return o;
  }
  // One process's side of the memory.
  std::unique_ptr<RememberedTokens> Process(RememberedTokens::Options o = Memory()) {
    return std::make_unique<RememberedTokens>(store_, "node", testing::QuietLogger(), std::move(o));
  }
  void Validate(RememberedTokens& tokens, const std::string& hash, const RememberedAgent& agent) {
    tokens.Validated(ctx_, hash, agent, tokens.Before(ctx_, hash));
  }
  void Advance(steady_clock::duration d) { now_ = now_.load() + d; }

  const shared::Context ctx_ = shared::Context::Background();
  std::atomic<steady_clock::time_point> now_{steady_clock::time_point() + hours(1)};
  shared::config::RedisConfig cfg_;
  std::shared_ptr<RedisClient> redis_;
  std::shared_ptr<RedisValidatedTokenStore> store_;
};

TEST_F(RedisValidatedTokensTest, WhatOneProcessValidatedAnotherRecallsAndNeverTheToken) {
  auto a = Process();
  auto b = Process();
  const std::string token = "agent-token-7";
  const std::string hash = shared::utils::SHA256Hex(token);
  EXPECT_EQ(b->Recall(ctx_, hash), std::nullopt);
  Validate(*a, hash, kNode7);
  EXPECT_EQ(b->Recall(ctx_, hash), kNode7);
  EXPECT_EQ(b->Recall(ctx_, shared::utils::SHA256Hex("agent-token-x")), std::nullopt);
  // Another kind of agent is another memory.
  RememberedTokens forward(store_, "forward_agent", testing::QuietLogger(), Memory());
  EXPECT_EQ(forward.Recall(ctx_, hash), std::nullopt);

  for (const auto& key : redis_->Do(ctx_, {"KEYS", "*"}).AsArray()) {
    EXPECT_EQ(key.AsString().find(token), std::string::npos) << key.AsString();
    const auto value = redis_->Do(ctx_, {"TYPE", key.AsString()}).AsString() == "string"
                           ? redis_->Get(ctx_, key.AsString()).value_or("")
                           : std::string();
    EXPECT_EQ(value.find(token), std::string::npos) << key.AsString();
  }
  const long long ttl = redis_->Do(ctx_, {"TTL", "agent_token:node:" + hash}).AsInteger();
  EXPECT_GT(ttl, 590);
  EXPECT_LE(ttl, 600);
}

TEST_F(RedisValidatedTokensTest, AnEntryLastsTheMaxAgeFromTheCheckThatWroteIt) {
  store_ = std::make_shared<RedisValidatedTokenStore>(redis_, seconds(1));
  auto a = Process();
  const std::string hash = shared::utils::SHA256Hex("agent-token-7");
  Validate(*a, hash, kNode7);
  ASSERT_EQ(a->Recall(ctx_, hash), kNode7);
  std::this_thread::sleep_for(milliseconds(1300));
  EXPECT_EQ(a->Recall(ctx_, hash), std::nullopt);
}

// A revocation forgets every token of the agent in every process, and a
// check that read the database before it cannot write its answer back after
// it. A token the database refuses is forgotten too.
TEST_F(RedisValidatedTokensTest, ARevocationReachesEveryProcessAndBeatsAChecksInFlight) {
  auto a = Process();
  auto b = Process();
  const std::string old_hash = shared::utils::SHA256Hex("old"), other_hash = shared::utils::SHA256Hex("other");
  Validate(*a, old_hash, kNode7);
  Validate(*b, other_hash, kNode7);
  Validate(*a, shared::utils::SHA256Hex("eight"), kNode8);

  const auto in_flight = b->Before(ctx_, shared::utils::SHA256Hex("in-flight"));
  const auto other_in_flight = b->Before(ctx_, shared::utils::SHA256Hex("eight-too"));
  ASSERT_TRUE(in_flight.rewrite);
  application::common::RevokeRememberedTokens(store_, "node").Revoke(ctx_, 7);
  b->Validated(ctx_, shared::utils::SHA256Hex("in-flight"), kNode7, in_flight);
  b->Validated(ctx_, shared::utils::SHA256Hex("eight-too"), kNode8, other_in_flight);

  for (RememberedTokens* p : {a.get(), b.get()}) {
    RememberedTokens& tokens = *p;
    EXPECT_EQ(tokens.Recall(ctx_, old_hash), std::nullopt);
    EXPECT_EQ(tokens.Recall(ctx_, other_hash), std::nullopt);
    EXPECT_EQ(tokens.Recall(ctx_, shared::utils::SHA256Hex("in-flight")), std::nullopt)
        << "written after the revocation";
    EXPECT_EQ(tokens.Recall(ctx_, shared::utils::SHA256Hex("eight")), kNode8) << "another agent's stays";
    EXPECT_EQ(tokens.Recall(ctx_, shared::utils::SHA256Hex("eight-too")), kNode8) << "and its checks go on";
  }

  // The next check after the revocation is remembered again.
  const std::string fresh = shared::utils::SHA256Hex("fresh");
  Validate(*b, fresh, kNode7);
  EXPECT_EQ(a->Recall(ctx_, fresh), kNode7);
  a->Refused(ctx_, fresh);
  EXPECT_EQ(b->Recall(ctx_, fresh), std::nullopt);
}

// Checks write the memory once a minute at most; each entry still lasts
// ten minutes from the check that wrote it.
TEST_F(RedisValidatedTokensTest, ChecksWriteTheMemoryAtMostOnceAMinute) {
  auto a = Process(Clocked());
  const std::string hash = shared::utils::SHA256Hex("agent-token-7");
  const std::string key = "agent_token:node:" + hash;
  Validate(*a, hash, kNode7);
  redis_->Do(ctx_, {"DEL", key});
  Advance(seconds(59));
  EXPECT_FALSE(a->Before(ctx_, hash).rewrite);
  Validate(*a, hash, kNode7);
  EXPECT_EQ(redis_->Get(ctx_, key), std::nullopt);
  Advance(seconds(1));
  Validate(*a, hash, kNode7);
  EXPECT_NE(redis_->Get(ctx_, key), std::nullopt);
}

// Redis and the database both away: nothing can vouch for a token.
TEST_F(RedisValidatedTokensTest, AMemoryThatCannotBeReachedRemembersNothing) {
  auto gone = testing::ScratchRedisConfig();
  gone.Port = testing::FreePort();
  RememberedTokens tokens(std::make_shared<RedisValidatedTokenStore>(RedisClient::New(gone)), "node",
                          testing::QuietLogger(), Memory());
  const std::string hash = shared::utils::SHA256Hex("agent-token-7");
  const auto ticket = tokens.Before(ctx_, hash);
  EXPECT_FALSE(ticket.rewrite);
  tokens.Validated(ctx_, hash, kNode7, ticket);
  EXPECT_EQ(tokens.Recall(ctx_, hash), std::nullopt);
}

// A connected agent makes no more requests after its websocket opened: its
// token is checked again every few minutes while it stays connected and the
// database answers, so a reconnection during a stall an hour later is still
// admitted from memory. A token revoked meanwhile is forgotten.
TEST_F(RedisValidatedTokensTest, ConnectedAgentsTokensAreCheckedAgainWhileTheyStay) {
  auto nodes = std::make_shared<testing::FakeNodeStore>();
  auto node = StoredNode(41, "node_CHECKAGAIN1");
  const std::string token = node->GenerateAPIToken();
  nodes->Add(node);
  store_ = std::make_shared<RedisValidatedTokenStore>(redis_, seconds(2));
  application::node::ValidateNodeTokenUseCase check(
      nodes, store_, testing::QuietLogger(),
      shared::utils::TaskLane::OnOwnPool("node-token", 4, testing::QuietLogger()), milliseconds(500), Clocked());
  const std::string hash = shared::utils::SHA256Hex(token);
  ASSERT_EQ(check.Execute(ctx_, {token, ""}).NodeID, node->ID());
  std::set<std::uint64_t> connected{node->ID()};
  const auto recheck = [&] { check.RecheckConnected([&](std::uint64_t id) { return connected.contains(id); }); };

  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(milliseconds(1200));  // past half the entry's life
    Advance(minutes(3));
    recheck();
  }
  nodes->token_lookups = testing::FakeNodeStore::TokenLookups::Failing;
  EXPECT_EQ(check.Execute(ctx_, {token, ""}).NodeID, node->ID()) << "kept alive by the checks again";

  // Gone from this process: its token is no longer checked, and the entry ends.
  connected.clear();
  nodes->token_lookups = testing::FakeNodeStore::TokenLookups::Up;
  std::this_thread::sleep_for(milliseconds(1000));
  Advance(minutes(3));
  recheck();
  std::this_thread::sleep_for(milliseconds(1500));
  nodes->token_lookups = testing::FakeNodeStore::TokenLookups::Failing;
  EXPECT_THROW(check.Execute(ctx_, {token, ""}), shared::db::StoreUnavailable);

  // Connected again, with a token regenerated elsewhere: forgotten.
  nodes->token_lookups = testing::FakeNodeStore::TokenLookups::Up;
  ASSERT_EQ(check.Execute(ctx_, {token, ""}).NodeID, node->ID());
  connected.insert(node->ID());
  node->GenerateAPIToken();
  Advance(minutes(3));
  recheck();
  EXPECT_EQ(redis_->Get(ctx_, "agent_token:node:" + hash), std::nullopt);
}

// The memory over Redis, with its writes refused (Redis full).
class RefusingWrites final : public application::common::ValidatedTokenStore {
 public:
  explicit RefusingWrites(std::shared_ptr<ValidatedTokenStore> memory) : memory_(std::move(memory)) {}
  std::string CheckMark(const shared::Context& ctx) override { return memory_->CheckMark(ctx); }
  bool Remember(const shared::Context&, std::string_view, const std::string&, const RememberedAgent&,
                const std::string&) override {
    throw RedisError("OOM command not allowed when used memory > 'maxmemory'.");
  }
  std::optional<RememberedAgent> Recall(const shared::Context& ctx, std::string_view kind,
                                        const std::string& hash) override {
    return memory_->Recall(ctx, kind, hash);
  }
  void ForgetToken(const shared::Context& ctx, std::string_view kind, const std::string& hash) override {
    memory_->ForgetToken(ctx, kind, hash);
  }
  void ForgetAgent(const shared::Context& ctx, std::string_view kind, std::uint64_t agent_id) override {
    memory_->ForgetAgent(ctx, kind, agent_id);
  }

 private:
  std::shared_ptr<ValidatedTokenStore> memory_;
};

// What a stall sets off on every check is written through the process's
// record limit: the first at once, with its node, then one record a
// minute with the count. A database that stalls while the agents keep
// asking (every check admitted from memory), and a Redis that refuses the
// checks' writes (each tried once the hold-off has passed).
TEST_F(RedisValidatedTokensTest, WhatAStallSetsOffOnEveryCheckIsWrittenOnceAMinute) {
  auto nodes = std::make_shared<testing::FakeNodeStore>();
  auto node = StoredNode(43, "node_STALLRECORDS");
  const std::string token = node->GenerateAPIToken();
  nodes->Add(node);
  struct Case {
    const char* record;
    bool refusing_memory;
    testing::FakeNodeStore::TokenLookups lookups;
  };
  for (const Case& c :
       {Case{"node token store unavailable, token accepted from recent validation", false,
             testing::FakeNodeStore::TokenLookups::Failing},
        Case{"failed to remember a validated agent token", true, testing::FakeNodeStore::TokenLookups::Up}}) {
    SCOPED_TRACE(c.record);
    redis_->Do(ctx_, {"FLUSHDB"});
    testing::LogCapture logs;
    RememberedTokens::Options memory = Clocked();
    memory.records = std::make_shared<shared::logger::RecordLimit>(
        logs.Logger(), shared::logger::RecordLimit::Options{minutes(1), 100, [this] { return now_.load(); }});
    std::shared_ptr<application::common::ValidatedTokenStore> store = store_;
    if (c.refusing_memory) store = std::make_shared<RefusingWrites>(store_);
    application::node::ValidateNodeTokenUseCase check(
        nodes, store, logs.Logger(), shared::utils::TaskLane::OnOwnPool("node-token", 4, testing::QuietLogger()),
        milliseconds(500), memory);
    nodes->token_lookups = testing::FakeNodeStore::TokenLookups::Up;
    ASSERT_EQ(check.Execute(ctx_, {token, ""}).NodeID, node->ID());
    nodes->token_lookups = c.lookups;
    for (int i = 0; i < 30; ++i) {
      // A refused write is tried again past the hold-off and the minute
      // between rewrites of a token.
      Advance(c.refusing_memory ? minutes(1) : seconds(1));
      EXPECT_EQ(check.Execute(ctx_, {token, ""}).NodeID, node->ID()) << i;
    }
    auto records = logs.WithMessage(c.record);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].contains("node_id") ? records[0]["node_id"] : records[0]["agent_id"], node->ID());
    Advance(minutes(1));
    memory.records->Flush();
    records = logs.WithMessage(c.record);
    ASSERT_EQ(records.size(), 2u);
    // The first check's write was refused too.
    EXPECT_EQ(records[1].value("repeated", 0), c.refusing_memory ? 30 : 29);
  }
}

// Redis that stops answering (its relay holds every byte, connections
// open): a token check spends at most the memory's bound on it before it
// asks the store, whose lookup keeps its own time, and after that one
// failed call the check leaves the memory alone for the hold-off, so
// checks that need only the store answer at their usual pace, refusals
// included. Once Redis answers and the hold-off has passed, one call tries
// the memory again, and the checks remember their tokens again.
TEST_F(RedisValidatedTokensTest, AHungMemoryCostsACheckItsBoundOnceAndIsThenLeftAlone) {
  testing::TcpProxy relay(cfg_.Host, static_cast<std::uint16_t>(cfg_.Port));
  auto relayed = cfg_;
  relayed.Host = "127.0.0.1";
  relayed.Port = relay.Port();
  auto nodes = std::make_shared<testing::FakeNodeStore>();
  auto node = StoredNode(42, "node_HUNGMEMORY01");
  const std::string token = node->GenerateAPIToken();
  nodes->Add(node);
  RememberedTokens::Options memory = Clocked();
  memory.memory_bound = milliseconds(200);
  application::node::ValidateNodeTokenUseCase check(
      nodes, std::make_shared<RedisValidatedTokenStore>(RedisClient::New(relayed)), testing::QuietLogger(),
      shared::utils::TaskLane::OnOwnPool("node-token", 4, testing::QuietLogger()), milliseconds(2000), memory);
  // As an agent request's check: 2.5 s in all.
  const auto checked = [&](const std::string& presented) {
    const auto started = steady_clock::now();
    std::optional<std::uint64_t> node_id;
    try {
      node_id = check.Execute(ctx_.WithTimeout(milliseconds(2500)), {presented, ""}).NodeID;
    } catch (const std::exception&) {
    }
    return std::make_pair(node_id, steady_clock::now() - started);
  };

  relay.Stall();
  const auto [first, first_took] = checked(token);
  EXPECT_EQ(first, node->ID());
  EXPECT_GE(first_took, milliseconds(200)) << "the memory was asked";
  EXPECT_LT(first_took, milliseconds(700));
  for (int i = 0; i < 5; ++i) {
    const auto [again, took] = checked(i % 2 == 0 ? token : "a token of no node");
    EXPECT_EQ(again, i % 2 == 0 ? std::optional<std::uint64_t>(node->ID()) : std::nullopt) << i;
    EXPECT_LT(took, milliseconds(150)) << i << ": the memory is held off";
  }

  relay.Forward();
  EXPECT_LT(checked(token).second, milliseconds(150)) << "held off until its time is up";
  EXPECT_EQ(store_->Recall(ctx_, "node", shared::utils::SHA256Hex(token)), std::nullopt);
  Advance(application::common::kTokenMemoryHoldOff);
  EXPECT_EQ(checked(token).first, node->ID());
  EXPECT_EQ(store_->Recall(ctx_, "node", shared::utils::SHA256Hex(token)),
            (RememberedAgent{node->ID(), node->SID(), node->Name()}))
      << "remembered again";
}

}  // namespace
}  // namespace tavok::infrastructure::cache
