#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/infrastructure/cache/redis_client.hpp"
#include "internal/infrastructure/cache/redis_script.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::common {
class AgentRecordLimit;
}
namespace tavok::shared::utils {
class TaskLane;
}

namespace tavok::infrastructure::cache {

// What a traffic script that stages, raises or moves bytes answered, as
// one value. The scripts code it one way (lua/lib/answer.lua): a
// bare code, or {code, clamped, positions, replaced, upload, download}
// with the trailing parts left out where they say nothing.
enum class Verdict {
  Applied,         // written (a move: its bytes moved)
  AlreadyApplied,  // the writer's guard had it: nothing written (a copy sent again)
  Expired,         // it came after its deadline: nothing written, and no copy of it ever will be
  Refused,         // a counter of its own could not take it: nothing written (a move: its pair taken out)
  Unchanged,       // a move that found nothing new to move
  Gone,            // a move of a pair that is no more (expired, or a key of another kind)
  RestoreWanted,   // a day to be built from hour sets, or a staged sum from an index, without
                   // their mark: nothing written
};

struct TrafficAnswer {
  Verdict verdict = Verdict::Applied;
  // How many sums over everyone's traffic stayed at their maximum.
  long long clamped = 0;
  // Positions (from 0) of the writes of a group not staged: refused alone
  // for their range, or (already applied) past the deadline and not
  // applied before.
  std::vector<std::size_t> positions;
  // The keys found of another kind (or with a field that was no counter)
  // and written anew as ours.
  std::vector<std::string> replaced;
  // A move's bytes (moved, or refused).
  std::int64_t upload = 0, download = 0;
  // The days whose hour sets want their mark (RestoreWanted).
  std::vector<std::string> days;
  // The subscriptions whose staging index wants its mark (RestoreWanted).
  std::vector<std::uint64_t> indexes;

  bool Replaced(std::string_view key) const;
};

// The one decoder of those answers. An error reply other than a restore
// wanted is thrown (RedisError), as is an answer of no known shape.
TrafficAnswer DecodeAnswer(const Reply& reply);

// The one way the traffic stores run their scripts, shared by the three
// caches (one object in a process, built with its Redis client): a script
// that would build a day from hour sets, or a subscription's staged sum
// from its index, without their mark writes nothing and asks for them; the
// ledger restores them and runs it once more; and each answer's replaced
// keys are recorded here, once.
//
// The restore of the hours' sets of bucket keys (layout in
// traffic_keys.hpp). A set carries its mark once it is known
// to list every bucket of its hour; a raise never gives it one, so a set
// that was lost (evicted, deleted) stays without it, and the first hours of
// a day have none until one is needed. No script may list the keyspace, so
// a script that would build a day from sets without their mark writes
// nothing and answers "RESTORE <day> ..."; the server then lists the
// day's buckets here and runs the script again. A subscription's index of
// its staging keys likewise (RestoreIndexes), when the staging active set
// is too large for the script to list it itself (kStagingActiveListedMax):
// the script names the index in its answer. And the staging active sets
// themselves, which list what the flushes move (StagedMembers): the flush
// that finds one without its mark has it restored before it moves
// anything, and the node staging's is restored ahead of the flush, on the
// ledger's own lane, at start and as soon as a read finds it without its
// mark (RestoreActiveSoon). The three restores are one walk (Walk): a token into each set
// without its mark, a listing (SCAN of the keyspace, or SSCAN of a marked
// set held by the token), each key listed added to its set, then the
// token traded for the mark.
// How long after a restore ahead of the flush failed (Redis away, or
// full) a read that finds the set still without its mark starts another.
inline constexpr std::chrono::seconds kActiveRestoreRetry{5};

class TrafficLedger {
 public:
  // records: limits the records of keys replaced. restores: the lane the
  // restores ahead of a flush run on (RestoreActiveSoon), off every
  // request's path; the ledger stops it when it goes.
  TrafficLedger(std::shared_ptr<RedisClient> client, shared::logger::LoggerPtr logger,
                std::shared_ptr<application::common::AgentRecordLimit> records,
                std::shared_ptr<shared::utils::TaskLane> restores);
  ~TrafficLedger();
  TrafficLedger(const TrafficLedger&) = delete;
  TrafficLedger& operator=(const TrafficLedger&) = delete;

  RedisClient& Client() const { return *client_; }

  // Runs `script`; when it asks for hour sets or an index, restores them
  // and runs it once more. Whatever that answers goes to the caller: an error reply is
  // thrown (RedisError), a failed restore as the script's answer with why
  // it stands (the script wrote nothing, and the restore does not change
  // that).
  Reply Run(const shared::Context& ctx, const RedisScript& script, const std::vector<std::string>& keys,
            const std::vector<std::string>& args);
  // Run, the answer decoded and its replaced keys recorded.
  TrafficAnswer Write(const shared::Context& ctx, const RedisScript& script, const std::vector<std::string>& keys,
                      const std::vector<std::string>& args);

  // One call of a batch: its answer, or why it has none (the pipeline's
  // failure, its error reply as RedisError, an answer of no known shape).
  struct Outcome {
    TrafficAnswer answer;
    std::exception_ptr failure;
  };
  // The calls in one pipeline; those that asked for hour sets or indexes
  // go again, together, once those are restored. Each answer's replaced keys
  // are recorded.
  std::vector<Outcome> WriteMany(const shared::Context& ctx, const RedisScript& script,
                                 const std::vector<RedisScript::Call>& calls);

  // Gives every hour set of the days (ids YYYYMMDD) its mark. For a day
  // whose sets lack it, a token goes into each of those sets first, then
  // the day's buckets are listed by SCAN, 500 keys a step, and each
  // is added to its hour's set; last, each set that still holds the token
  // trades it for the mark, in one step. Only members are added, so a
  // raise meanwhile loses nothing, and a set lost again meanwhile has no
  // token and stays without the mark. Two restores of a day (two
  // processes) each list it; those of this object take turns, each
  // waiting no longer than its context allows (RedisUnreachable then:
  // nothing was sent for it). A set of another kind lists nothing a build
  // could trust: it is deleted and restored as a set that was lost, with a
  // record naming it (kTrafficKeyReplaced). Throws
  // what Redis answers; the members added so far stay, and the next
  // restore of the day goes on from the step it had reached (a listing
  // keeps its promise however long it pauses), so callers with short
  // deadlines finish a long one between them.
  void Restore(const shared::Context& ctx, const std::vector<std::string>& days);

  // Gives each subscription's staging index its mark, in one pass over the
  // staging active set for them all (and for those other callers of this
  // object are waiting to have restored). A token goes into each index
  // without the mark first, then the active set is listed by SSCAN, 500
  // members a step, and each subscription's staging keys are added to its
  // index; last, each index that still holds the token trades it for the
  // mark, in one step (lua/hour_sets.lua, as for hour sets). The active set
  // lists every pair that may hold bytes not yet moved, and a stage
  // meanwhile adds its pair itself, so no such pair is missing from a
  // marked index. An index of another kind is replaced and restored as a
  // lost one, with a record naming it. Passes of this object take turns,
  // each caller waiting no longer than its context allows
  // (RedisUnreachable then); a pass over a small set, unlike a day's walk
  // of the keyspace, never waits behind one. Throws what Redis answers.
  // (RestoreIndexes, continued.) Only from a staging active set that
  // carries its mark from the pass's start to its end (the pass holds it
  // by its token): one without it lists no index whole, and the pass
  // throws, marking nothing, until it is restored (StagedMembers,
  // RestoreActiveSoon).
  void RestoreIndexes(const shared::Context& ctx, const std::vector<std::uint64_t>& subscriptions);

  // The staging active sets: the node staging's pairs, the rule staging's
  // rules.
  enum class ActiveSet { Pairs, Rules };
  // The members of an active set for a flush to move, but its mark and any
  // restore's token. A set without its mark (lost, or holding another kind)
  // is restored first: a token goes into it, the staged hashes are listed
  // by SCAN (kStagingKeyPattern, kRuleTrafficKeyPattern: hashes alone), 500
  // keys a step, and each that holds bytes not yet moved is added, checked
  // in the step that adds it; last the token is traded for the mark. A set
  // of another kind is replaced first, with a record naming it
  // (kTrafficKeyReplaced). A restore that fails is recorded, and the flush
  // moves what the set lists (the next flush restores it); a restore cut
  // short goes on from its step the next time. Reports and reads never
  // wait for this walk. Throws when the set cannot be read.
  std::vector<std::string> StagedMembers(const shared::Context& ctx, ActiveSet set);

  // Has the active set restored on the ledger's lane, as a flush would
  // (above), without waiting for the next flush: a set without its mark
  // lists no staging index whole, so until it is restored every read of a
  // subscription's staged traffic counts its index pair by pair and keeps
  // nothing. Called at start and by a read that finds the set without its
  // mark; returns at once. One restore of the set at a time in a process: a
  // call while one is queued or under way adds none, and after one that
  // failed (recorded as the flush's is) the next call starts another only
  // kActiveRestoreRetry later. A set that carries its mark costs one step
  // (the restore's first, which finds it marked). Restores of several
  // processes may run at once, as the flushes' may.
  void RestoreActiveSoon(ActiveSet set);

  // What a script asks to be restored (RestoreWanted): days whose hour
  // sets lack their mark, subscriptions whose index lacks it.
  struct Wanted {
    std::vector<std::string> days;
    std::vector<std::uint64_t> indexes;
  };

  // Records the keys (kTrafficKeyReplaced), through the record limit.
  void NoteReplaced(const std::vector<std::string>& keys) const;

 private:
  // One restore of sets that lack their mark, whichever kind: the sets it
  // marks, what it lists (SCAN of the keyspace, or SSCAN of a set that must
  // carry its own mark throughout) and where each key listed goes.
  struct RestoreWalk {
    std::vector<std::string> sets;
    // Per set, its time to live when the restore makes it ("" for none).
    std::vector<std::string> lives;
    // SCAN of the hashes whose keys match `pattern`, or, when `listed`
    // names a set, SSCAN of it, held by the restore's token.
    std::string pattern;
    std::string listed;
    // The position in `sets` of the set a key listed goes into, with the
    // member it adds there; nothing for a key none of them takes.
    std::function<std::optional<std::size_t>(const std::string& key, std::string& member)> place;
    // A key goes in only while its hash holds bytes not yet moved.
    bool unmoved = false;
  };
  // A restore under way: its token, the listing's cursor, and the sets
  // being restored (positions in the walk's sets) with the time to live
  // each was given.
  struct Progress {
    std::string token;
    std::string cursor = "0";
    std::map<std::size_t, std::string> restoring;
    long long missing = 0;
  };
  struct Restored {
    std::size_t sets = 0;
    long long missing = 0;     // keys the sets lacked
    long long lost_again = 0;  // sets lost meanwhile, left without the mark
  };
  // Restores the walk's sets that lack their mark, going on from
  // `progress` when it was begun; nothing when every set had its mark.
  // Throws what Redis answers (the progress then stands, to go on from),
  // and when the set listed lacks its mark.
  std::optional<Restored> Walk(const shared::Context& ctx, const RestoreWalk& walk, Progress& progress);

  void RestoreDay(const shared::Context& ctx, const std::string& day);
  void RestoreActive(const shared::Context& ctx, ActiveSet set);
  // Records a restore of the active set `key` that failed (through the
  // record limit).
  void NoteActiveNotRestored(const std::string& key, const std::exception_ptr& failure) const;
  // What a script's answer asks to be restored, restored.
  void RestoreAll(const shared::Context& ctx, const Wanted& wanted);
  // The calls in one pipeline, those that asked for hour sets once more
  // after their days' restore: per call its reply, or its failure.
  struct Ran {
    Reply reply;
    std::exception_ptr failure;
  };
  std::vector<Ran> RunAll(const shared::Context& ctx, const RedisScript& script,
                          const std::vector<RedisScript::Call>& calls);

  std::shared_ptr<RedisClient> client_;
  shared::logger::LoggerPtr logger_;
  std::shared_ptr<application::common::AgentRecordLimit> records_;
  std::timed_mutex mu_;
  std::map<std::string, Progress> progress_;       // per day id, under mu_
  std::timed_mutex index_mu_;                      // one pass over the active set at a time
  std::timed_mutex active_mu_;                     // one restore of an active set at a time
  std::map<ActiveSet, Progress> active_progress_;  // under active_mu_
  std::mutex wanted_mu_;
  std::set<std::uint64_t> indexes_wanted_;  // under wanted_mu_: for the next pass
  std::mutex soon_mu_;
  std::set<ActiveSet> soon_;                                               // under soon_mu_: queued or under way
  std::map<ActiveSet, std::chrono::steady_clock::time_point> soon_after_;  // under soon_mu_: after a failure
  std::shared_ptr<shared::utils::TaskLane> restores_;
};

}  // namespace tavok::infrastructure::cache
