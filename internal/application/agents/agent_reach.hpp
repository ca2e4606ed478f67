#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/application/agenthub/agent_hub.hpp"
#include "internal/application/agents/agent_callbacks.hpp"
#include "internal/application/agents/agent_notices.hpp"
#include "internal/application/forward/agents/agent_ports.hpp"
#include "internal/application/forward/ports.hpp"
#include "internal/shared/logger/logger.hpp"
#include "internal/shared/utils/task_lane.hpp"

namespace tavok::application::agents {

using agenthub::AgentHub;
using agenthub::AgentPresence;
using agenthub::AgentTakeovers;
using agenthub::NodeCommandData;

struct AgentReachOptions {
  // How long a request waits for the process that holds the agent (or for
  // every process, for a broadcast) to answer.
  std::chrono::milliseconds ReplyTimeout{3000};
  // How long a holder that did not answer is taken for gone (the life of a
  // presence mark that is no longer renewed).
  std::chrono::milliseconds SilentFor{15000};
};

// The agents of every server process as one: what asks whether an agent is
// online, sends to it and waits, or announces a stored change goes through
// here, whichever process holds the agent's websocket.
//
// Changes: the process that stores a change announces it (ChangeAnnouncer
// over Announce; a notice: what
// changed, which agent or node) by publishing it on the channel, in the
// caller's thread, after the commit and before the request answers. Every
// process, this one included, runs the notices in the order the channel
// carries them, so two changes made one after the other, in one process or
// two, reach the agent in that order, and an agent the maker holds itself
// gets one push, not two. A notice runs only where the hub holds an agent
// it concerns: there it re-reads the store and pushes
// (AgentNoticeReceiver), so a push after a notice shows at least that
// commit. Pushes run on a lane of their own in arrival order per node, and one
// after another for all forward agents (several of their notices reach
// many agents at once), so a later configuration never overtakes an
// earlier one. When a notice cannot be published now it runs here at once
// and goes to the others when the channel sends it again (its maker skips
// it then, by the id the notice carries); a process whose receiver lost
// the channel sends full configurations to its agents once it is back
// (ChannelRepair).
//
// One connection per agent: a registration publishes a takeover notice
// (TakeOver) with the agent's presence mark in one step; a process that
// holds the agent and reads another process's takeover notice published
// after its own ends its connection, so the newest connection, in the
// channel's order, is the only one left, even when two registrations race.
//
// Online: held here, or marked by another process in the presence store.
// Sends go to the holder the presence store names (never to a connection
// held here while another process's newer one is marked) and broadcasts to
// every process, as requests on
// the channel, answered within ReplyTimeout; a broadcast waits for the
// processes of this deployment listed live (AgentPresence::Processes), no
// other. A process that does not answer counts as gone, and its agents as
// not connected, for as long as a mark outlives its process (SilentFor), so
// a batch does not wait for each.
//
// Without a presence store or a channel, this process's hub alone.
// Thread-safe.
class AgentReach final : public forward::AgentConnections,
                         public forward::ForwardAgentHub,
                         public forward::ProbeResultRelay,
                         public AgentEventRelay,
                         public AgentTakeovers,
                         public AgentChannelListener,
                         public agenthub::AgentConfigFullSyncer {
 public:
  // origin: this process's name on the channel and in the presence marks.
  // notices: what runs what notices ask of the agents held here.
  // pushes: where those run, in order per agent.
  AgentReach(std::shared_ptr<AgentHub> hub, std::string origin, std::shared_ptr<AgentPresence> presence,
             std::shared_ptr<AgentChannel> channel, std::shared_ptr<const AgentNoticeReceiverRelay> notices,
             shared::logger::LoggerPtr logger, std::shared_ptr<shared::utils::TaskLane> pushes,
             AgentReachOptions options = {});
  ~AgentReach() override;
  AgentReach(const AgentReach&) = delete;
  AgentReach& operator=(const AgentReach&) = delete;

  const std::string& Origin() const { return origin_; }

  // ---- agents wherever they are connected

  bool IsNodeOnline(std::uint64_t node_id);
  bool IsAgentOnline(std::uint64_t agent_id) override;
  // Queue one frame at the holder; throw the hub's not-connected or
  // queue-full error.
  void SendMessageToNode(std::uint64_t node_id, std::string frame);
  void SendMessageToAgent(std::uint64_t agent_id, std::string frame) override;
  void SendCommandToNode(std::uint64_t node_id, const NodeCommandData& command);
  void SendCommandToAgent(std::uint64_t agent_id, const NodeCommandData& command);
  void NotifyNodeAPIURLChanged(std::uint64_t node_id, const std::string& new_url, const std::string& reason);
  void NotifyAgentAPIURLChanged(std::uint64_t agent_id, const std::string& new_url, const std::string& reason);
  // One command, one command id, offered to every agent of the kind in
  // every process; (notified, connected) summed over the processes that
  // answered.
  std::pair<int, int> BroadcastNodeAPIURLChanged(const std::string& new_url, const std::string& reason);
  std::pair<int, int> BroadcastAPIURLChanged(const std::string& new_url, const std::string& reason);
  std::optional<forward::AgentSendFailure> SendUpdateCommand(std::uint64_t agent_id,
                                                             const forward::AgentUpdateCommand& command) override;
  // Closes the forward agent's connection wherever it is (disabled or
  // deleted).
  void DisconnectAgent(std::uint64_t agent_id) override;

  // ---- stored changes, announced to every process

  // Sends the notice to every process (ChangeAnnouncer tells of each kind
  // of change through here).
  void Announce(AgentNotice notice);
  // A probe result for a task this process did not send: the process that
  // sent it takes it.
  void PassOn(std::uint64_t agent_id, const std::string& result_json) override;
  // The administrators' browsers of the other processes hear of an agent
  // coming or going here.
  void RelayAdminEvent(std::string_view event, const std::string& sid, const std::string& name) override;
  bool HeldElsewhere(AgentSide side, std::uint64_t id) override;
  // The hub registered a connection of the agent: every process hears of
  // it in the channel's order, and the agent is marked as held here in the
  // same step; the process holding an older connection closes it (and so
  // does this one, for a registration of its own older than another
  // process's notice).
  void TakeOver(const shared::Context& ctx, AgentSide side, std::uint64_t id, const std::string& registration) override;

  // The full push to a forward agent that connected here, queued on the
  // lane every forward agent's pushes run on (ChannelRepair's full sync),
  // so that a rule push runs wholly before the list's read or wholly after
  // its send: a list read before a switch's commit and sent after its push
  // cannot undo it. Returns at once.
  void FullSyncToAgent(const shared::Context& ctx, std::uint64_t agent_id) override;

  // ---- the channel's receiver

  // One message from the channel (admitted by it: sealed by a process of
  // this deployment, fresh, taken once); the reader's error when it is no
  // message of this version.
  std::optional<std::string> Receive(std::string_view payload) override;
  // The receiver subscribed: this process answers requests from now on, and
  // is listed among the live processes.
  void ChannelUp() override;
  // Notices published while the receiver was away were lost: every agent
  // held here gets its full configuration again.
  void ChannelRepair() override;

  // Runs the pushes queued so far and refuses later ones; requests of other
  // processes go unanswered from then on, and this process is no longer
  // listed. Before the agents' connections close; once.
  void Stop();
  // Waits until the pushes queued so far have run (tests).
  void WaitPushes();

 private:
  struct PendingRequest {
    std::vector<ReachMessage> replies;
  };

  bool HeldHere(AgentSide side, std::uint64_t id) const;
  // The process that holds the agent (not this one), if any.
  std::optional<std::string> RemoteHolder(AgentSide side, std::uint64_t id);
  void SendFrame(AgentSide side, std::uint64_t id, std::string frame);
  std::pair<int, int> Broadcast(AgentSide side, const std::string& frame, const std::string& url_host);
  // Publishes the request and waits until each awaited process answered
  // (or the time runs out); those that did not count as gone for SilentFor.
  std::vector<ReachMessage> Ask(ReachMessage request, const std::vector<std::string>& awaited);
  // The live processes of this deployment a broadcast waits for: the
  // others, less those counted as gone.
  std::vector<std::string> OtherProcesses();
  // A reply, once.
  void Publish(const ReachMessage& m);
  // A notice for the others only (a probe result, an administrators'
  // event), sent again when Redis fails.
  void PublishNotice(const ReachMessage& m);
  // Whether a notice of this process's own, back from the channel, already
  // ran here (it went out late).
  bool RanHere(const std::string& notice_id);
  // A message read from the channel.
  void Handle(ReachMessage m);
  // A takeover notice read from the channel.
  void OnTakeover(const ReachMessage& m);
  // Queues what the notice asks, when an agent it concerns is held here.
  void RunHere(AgentNotice notice);
  void Answer(const ReachMessage& request, ReachMessage reply);

  std::shared_ptr<AgentHub> hub_;
  const std::string origin_;
  std::shared_ptr<AgentPresence> presence_;
  std::shared_ptr<AgentChannel> channel_;
  std::shared_ptr<const AgentNoticeReceiverRelay> notices_;
  shared::logger::LoggerPtr log_;
  AgentReachOptions options_;
  std::shared_ptr<shared::utils::TaskLane> pushes_;
  std::atomic<bool> stopped_{false};

  std::mutex requests_mu_;
  std::condition_variable requests_cv_;
  std::map<std::string, PendingRequest> requests_;
  // Holders that left a request unanswered, until when they count as gone.
  std::map<std::string, std::chrono::steady_clock::time_point> silent_;

  // This process's notices that ran here because they could not be
  // published at once, by id, until when they are looked for.
  std::mutex ran_mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> ran_here_;
};

}  // namespace tavok::application::agents
