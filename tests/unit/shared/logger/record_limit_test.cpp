// Records a cause sets off many times a second, written once a minute per
// cause: the first at once, the rest summed up when the minute ends, and
// nothing left unwritten at shutdown.
#include "internal/shared/logger/record_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/support/logs.hpp"

namespace tavok::shared::logger {
namespace {

using namespace std::chrono;

constexpr const char* kStaged = "traffic possibly staged";

// One write in doubt: written when it is the first of its node's minute,
// otherwise summed into that minute's record.
void InDoubt(RecordLimit& limit, const LoggerPtr& log, std::uint64_t node, std::int64_t upload,
             std::uint64_t sequence) {
  if (limit.Admit(Level::Error, kStaged, MakeFields("node_id", node), [&](Tally& t) {
        t.Sum("upload", upload);
        t.Range("sequence", sequence);
        t.Last("writer", "w1");
      })) {
    log->Error(kStaged, "node_id", node, "upload", upload, "sequence", sequence, "writer", "w1");
  }
}

TEST(RecordLimit, TheRestOfACausesMinuteIsOneRecordThatSumsItUp) {
  testing::LogCapture logs;
  auto now = steady_clock::time_point{} + hours(1);
  RecordLimit::Options o;
  o.clock = [&now] { return now; };
  RecordLimit limit(logs.Logger(), o);
  const auto records = [&] { return logs.WithMessage(kStaged); };

  InDoubt(limit, logs.Logger(), 1, 100, 7);
  InDoubt(limit, logs.Logger(), 2, 5, 8);
  for (std::uint64_t seq = 9; seq < 19; ++seq) InDoubt(limit, logs.Logger(), 1, 10, seq);
  InDoubt(limit, logs.Logger(), 1, 1000, 3);  // a write of an earlier sequence, answered late
  ASSERT_EQ(records().size(), 2u) << "each node's first at once";

  now += seconds(60);
  limit.Flush();
  ASSERT_EQ(records().size(), 3u) << "node 1's minute in one record, nothing for node 2";
  const auto minute = records().back();
  EXPECT_EQ(minute["node_id"], 1);
  EXPECT_EQ(minute["repeated"], 11);
  EXPECT_EQ(minute["within_seconds"], 60);
  EXPECT_EQ(minute["upload"], 1100) << "every byte counted in the minute";
  EXPECT_EQ(minute["sequence_from"], 3);
  EXPECT_EQ(minute["sequence_to"], 18);
  EXPECT_EQ(minute["writer"], "w1");
  std::int64_t logged = 0;
  for (const auto& r : records()) {
    if (r["node_id"] == 1) logged += r["upload"].get<std::int64_t>();
  }
  EXPECT_EQ(logged, 1200);

  // The next minute starts with that record and sums afresh; a cause of the
  // whole process (no key) is one window whatever its details.
  InDoubt(limit, logs.Logger(), 1, 7, 30);
  limit.Write(Level::Warn, "failed to get recent traffic from Redis", {}, "subscription_id", 1);
  limit.Write(Level::Warn, "failed to get recent traffic from Redis", {}, "subscription_id", 2);
  EXPECT_EQ(records().size(), 3u);
  EXPECT_EQ(logs.WithMessage("failed to get recent traffic from Redis").size(), 1u);

  // At shutdown what is left is written, and from then on every record as
  // it comes: none is left uncounted once the timer has stopped.
  limit.Close();
  ASSERT_EQ(records().size(), 4u);
  EXPECT_EQ(records().back()["upload"], 7);
  EXPECT_EQ(records().back()["sequence_from"], 30);
  const auto recent = logs.WithMessage("failed to get recent traffic from Redis");
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent.back()["repeated"], 1);
  InDoubt(limit, logs.Logger(), 1, 3, 31);
  InDoubt(limit, logs.Logger(), 1, 4, 32);
  EXPECT_EQ(records().size(), 6u);
}

TEST(RecordLimit, BeyondItsWindowsAndBelowTheLevelNothingIsHeldBack) {
  testing::LogCapture logs;
  RecordLimit::Options o;
  o.max_windows = 2;
  RecordLimit limit(logs.Logger(), o);
  for (std::uint64_t node = 1; node <= 4; ++node) {
    for (int i = 0; i < 3; ++i) limit.Write(Level::Warn, "cause", MakeFields("node_id", node));
  }
  // Nodes 1 and 2 hold the two windows; 3 and 4 are written as they come.
  EXPECT_EQ(logs.WithMessage("cause").size(), 2u + 3u + 3u);

  RecordLimit quiet(testing::QuietLogger());  // writes errors only
  EXPECT_FALSE(quiet.Admit(Level::Warn, "cause", {})) << "not written, and not counted either";
  EXPECT_TRUE(quiet.Admit(Level::Error, "cause", {}));
}

}  // namespace
}  // namespace tavok::shared::logger
