// The traffic scripts' answers read in one place: each coding the scripts
// send (a bare code, the list with its trailing parts left out, a move's
// bytes, a restore wanted) gives the verdict and the parts it carries, and
// anything else is refused rather than read as something it is not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/traffic_ledger.hpp"

namespace tavok::infrastructure::cache {
namespace {

// This helper and the three after it build replies by hand, so decoding is tested without a
// server. Each sets the type and the one field that belongs to it.
Reply Int(long long v) {
  Reply r;
  r.type = Reply::Type::Integer;
  r.integer = v;
  return r;
}

Reply Str(std::string s) {
  Reply r;
  r.type = Reply::Type::String;
  r.str = std::move(s);
  return r;
}

Reply Err(std::string s) {
  Reply r;
  r.type = Reply::Type::Error;
  r.str = std::move(s);
  return r;
}

Reply List(std::vector<Reply> items) {
  Reply r;
  r.type = Reply::Type::Array;
  r.elements = std::move(items);
  return r;
}

TEST(TrafficAnswerTest, EachCodingGivesItsVerdictAndParts) {
  // The fields after reply are the expected result. Zeros and empty lists stand for parts the
  // answer doesn't carry, so a decoder that put a part in the wrong place fails on two fields.
  struct Case {
    const char* name;
    Reply reply;
    Verdict verdict;
    long long clamped;
    // Positions count from 0 here but from 1 in the reply, and come out sorted: a reply of 3 then
    // 1 gives 0 and 2.
    std::vector<std::size_t> positions;
    std::vector<std::string> replaced;
    std::int64_t upload, download;
    // Days stay text such as "20240501", while an index is the number after "sub_traffic_index:",
    // so "sub_traffic_index:42" gives 42. Both come from the words of one error reply and are told
    // apart by their form.
    std::vector<std::string> days;
    std::vector<std::uint64_t> indexes;
  };
  // A list holds the code, the clamped count, the refused positions and the replaced keys, in that
  // order; a move adds upload and download, sent as strings. Codes keep their meaning in either
  // form: -2 is Refused both bare and at the head of a list.
  const std::vector<Case> cases = {
      {"bare applied", Int(1), Verdict::Applied, 0, {}, {}, 0, 0, {}, {}},
      {"bare already applied", Int(0), Verdict::AlreadyApplied, 0, {}, {}, 0, 0, {}, {}},
      {"bare refused", Int(-2), Verdict::Refused, 0, {}, {}, 0, 0, {}, {}},
      {"expired, nothing replaced",
       List({Int(-1), Int(0), List({}), List({})}),
       Verdict::Expired,
       0,
       {},
       {},
       0,
       0,
       {},
       {}},
      {"applied with refused writes, positions from 1 and sorted",
       List({Int(1), Int(2), List({Int(3), Int(1)}), List({Str("sub_traffic_writer:w")})}),
       Verdict::Applied,
       2,
       {0, 2},
       {"sub_traffic_writer:w"},
       0,
       0,
       {},
       {}},
      {"a move, its bytes last",
       List({Int(1), Int(1), List({}), List({}), Str("900"), Str("7")}),
       Verdict::Applied,
       1,
       {},
       {},
       900,
       7,
       {},
       {}},
      {"a refused move",
       List({Int(-2), Int(0), List({}), List({}), Str("5"), Str("6")}),
       Verdict::Refused,
       0,
       {},
       {},
       5,
       6,
       {},
       {}},
      {"nothing to move", List({Int(2), Int(0), List({}), List({})}), Verdict::Unchanged, 0, {}, {}, 0, 0, {}, {}},
      {"no pair",
       List({Int(3), Int(0), List({}), List({Str("sub_traffic:1:2")})}),
       Verdict::Gone,
       0,
       {},
       {"sub_traffic:1:2"},
       0,
       0,
       {},
       {}},
      {"hour sets wanted",
       Err("RESTORE 20240501 20240502"),
       Verdict::RestoreWanted,
       0,
       {},
       {},
       0,
       0,
       {"20240501", "20240502"},
       {}},
      {"hour sets and an index wanted",
       Err("RESTORE 20240501 sub_traffic_index:42"),
       Verdict::RestoreWanted,
       0,
       {},
       {},
       0,
       0,
       {"20240501"},
       {42}},
      {"an index wanted", Err("RESTORE sub_traffic_index:7"), Verdict::RestoreWanted, 0, {}, {}, 0, 0, {}, {7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All fields are compared for every row, so a part left over from another coding would be
    // noticed as well as a missing one.
    const TrafficAnswer a = DecodeAnswer(c.reply);
    EXPECT_EQ(a.verdict, c.verdict);
    EXPECT_EQ(a.clamped, c.clamped);
    EXPECT_EQ(a.positions, c.positions);
    EXPECT_EQ(a.replaced, c.replaced);
    EXPECT_EQ(a.upload, c.upload);
    EXPECT_EQ(a.download, c.download);
    EXPECT_EQ(a.days, c.days);
    EXPECT_EQ(a.indexes, c.indexes);
  }
}

TEST(TrafficAnswerTest, WhatNoScriptAnswersIsRefused) {
  struct Case {
    const char* name;
    Reply reply;
  };
  // Several rows are close to valid answers. Position 0 names no write because positions start at
  // 1, "2024" lacks the eight digits of a day, and the index ending in "x" has no number. Passing
  // any of them on would point the caller at the wrong write or key.
  const std::vector<Case> cases = {
      {"an unknown code", Int(7)},
      {"an empty list", List({})},
      {"a position of no write", List({Int(1), Int(0), List({Int(0)}), List({})})},
      {"another error", Err("OOM command not allowed when used memory > 'maxmemory'")},
      {"a restore naming no day", Err("RESTORE 2024")},
      {"a restore naming nothing", Err("RESTORE ")},
      {"a restore naming another key", Err("RESTORE sub_traffic_staged:42")},
      {"a restore naming an index of no subscription", Err("RESTORE sub_traffic_index:x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Any exception type will do here; what matters is that no row yields a verdict.
    EXPECT_ANY_THROW(DecodeAnswer(c.reply));
  }
  // For an error that came from the server the type matters too: it has to arrive as RedisError,
  // not as a complaint about the answer's form.
  EXPECT_THROW(DecodeAnswer(Err("OOM command not allowed")), RedisError) << "Redis's own refusal stays its error";
}

}  // namespace
}  // namespace tavok::infrastructure::cache
