/*
 * Reaches an agent wherever its websocket is held: through the local hub, or over the Redis
 * channel at the process the presence store names. A send or broadcast publishes a request through
 * Ask and waits for replies that Receive and Handle file under the request's id, so Ask must not
 * run on the receiving thread. Notices go out through Announce, come back over the same channel
 * and run in RunHere, which picks the lane. requests_mu_ guards the pending requests and the
 * silent processes, ran_mu_ the notices that ran before they were published. Without a channel the
 * process works alone.
 */
#include "internal/application/agents/agent_reach.hpp"

#include <algorithm>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/random.hpp"

namespace tavok::application::agents {

namespace {

using shared::errors::Capture;

// How long one write to (or read of) Redis may take here.
constexpr std::chrono::seconds kReachRedisTimeout{2};
// A push a notice asks for runs under a context of its own.
constexpr std::chrono::seconds kNoticePushTimeout{30};
// Every forward agent's pushes run in one queue: notices about an address
// or a port reach several agents at once, and each agent's pushes must
// stay in order.
constexpr const char* kForwardLane = "forward";
// How long a notice that ran here before it could be published is looked
// for on the channel (longer than the channel sends it again).
constexpr std::chrono::minutes kRanHereMemory{2};

[[noreturn]] void ThrowNotConnected(AgentSide side) {
  if (side == AgentSide::Node) throw agenthub::ErrNodeNotConnected();
  throw agenthub::ErrAgentNotConnected();
}

// The exception itself cannot cross the channel, so it shrinks to one of three words the asker
// turns back into an outcome. Whatever is not a full queue reads as not connected.
std::string_view SendResultOf(const std::exception_ptr& failure) {
  if (!failure) return kSentOK;
  if (agenthub::IsHubError(failure, agenthub::ErrSendChannelFull())) return kSentQueueFull;
  return kSentNotConnected;
}

}  // namespace

AgentReach::AgentReach(std::shared_ptr<AgentHub> hub, std::string origin, std::shared_ptr<AgentPresence> presence,
                       std::shared_ptr<AgentChannel> channel, std::shared_ptr<const AgentNoticeReceiverRelay> notices,
                       shared::logger::LoggerPtr logger, std::shared_ptr<shared::utils::TaskLane> pushes,
                       AgentReachOptions options)
    : hub_(std::move(hub)),
      origin_(std::move(origin)),
      presence_(std::move(presence)),
      channel_(std::move(channel)),
      notices_(std::move(notices)),
      log_(std::move(logger)),
      options_(options),
      pushes_(std::move(pushes)) {
  if (!pushes_) throw std::invalid_argument("AgentReach: no push lane");
}

AgentReach::~AgentReach() { Stop(); }

void AgentReach::Stop() {
  // Setting the flag first makes RunHere turn new notices away while the lane stops, and lets the
  // destructor call Stop again after an explicit one without effect.
  if (stopped_.exchange(true)) return;
  pushes_->Stop();
  if (!presence_ || !channel_) return;
  // Leaving is captured because Stop also runs from the destructor, where an escaping exception
  // would end the program.
  if (auto failure =
          Capture([&] { presence_->Leave(shared::Context::Background().WithTimeout(kReachRedisTimeout)); })) {
    log_->Warn("failed to leave the list of live server processes", "error", failure);
  }
}

void AgentReach::WaitPushes() { pushes_->WaitIdle(); }

// ------------------------------------------------------------------ online, send, broadcast

bool AgentReach::HeldHere(AgentSide side, std::uint64_t id) const {
  return side == AgentSide::Node ? hub_->IsNodeOnline(id) : hub_->IsAgentOnline(id);
}

// Names another process that can be asked about the agent. No store, a failed read, this process's
// own mark and a process that recently failed to answer all give nothing, so callers then fall
// back on the local hub.
std::optional<std::string> AgentReach::RemoteHolder(AgentSide side, std::uint64_t id) {
  if (!presence_) return std::nullopt;
  std::optional<std::string> holder;
  if (auto failure = Capture([&] {
        holder = presence_->Holder(shared::Context::Background().WithTimeout(kReachRedisTimeout), side, id);
      })) {
    log_->Warn("failed to read agent presence", "side", SideName(side), "id", id, "error", failure);
    return std::nullopt;
  }
  // A mark of this process for an agent its hub no longer holds is one
  // whose clearing has not run yet.
  if (holder && *holder == origin_) return std::nullopt;
  if (holder) {
    std::lock_guard lock(requests_mu_);
    auto it = silent_.find(*holder);
    if (it != silent_.end()) {
      // Until the deadline a silent process counts as gone, though its mark remains, which spares
      // callers another full reply timeout. After it the entry is dropped and the process is tried
      // again.
      if (std::chrono::steady_clock::now() < it->second) return std::nullopt;
      silent_.erase(it);
    }
  }
  return holder;
}

bool AgentReach::IsNodeOnline(std::uint64_t node_id) {
  return HeldHere(AgentSide::Node, node_id) || RemoteHolder(AgentSide::Node, node_id).has_value();
}

bool AgentReach::IsAgentOnline(std::uint64_t agent_id) {
  return HeldHere(AgentSide::Forward, agent_id) || RemoteHolder(AgentSide::Forward, agent_id).has_value();
}

void AgentReach::SendFrame(AgentSide side, std::uint64_t id, std::string frame) {
  // The store names the newest holder: a connection held here while
  // another process's newer one is marked is about to be taken over.
  const auto holder = RemoteHolder(side, id);
  if (!holder || !channel_) {
    if (!HeldHere(side, id)) ThrowNotConnected(side);
    if (side == AgentSide::Node) {
      hub_->SendMessageToNode(id, std::move(frame));
    } else {
      hub_->SendMessageToAgent(id, std::move(frame));
    }
    return;
  }
  ReachMessage request;
  request.Type = std::string(kMessageSend);
  request.To = *holder;
  request.Side = side;
  request.ID = id;
  request.Frame = std::move(frame);
  const auto replies = Ask(std::move(request), {*holder});
  // Empty when the publish failed as well as when the reply timed out. A slow holder may still
  // have queued the frame, so this error does not prove that the agent gets nothing.
  if (replies.empty()) {
    log_->Warn("the process holding the agent did not answer", "side", SideName(side), "id", id, "holder", *holder);
    ThrowNotConnected(side);
  }
  if (replies.front().Result == kSentOK) return;
  // The holder's result becomes the error a local send would raise, so callers need not know where
  // the agent is. An unknown result falls through to not connected.
  if (replies.front().Result == kSentQueueFull) throw agenthub::ErrSendChannelFull();
  ThrowNotConnected(side);
}

void AgentReach::SendMessageToNode(std::uint64_t node_id, std::string frame) {
  SendFrame(AgentSide::Node, node_id, std::move(frame));
}

void AgentReach::SendMessageToAgent(std::uint64_t agent_id, std::string frame) {
  SendFrame(AgentSide::Forward, agent_id, std::move(frame));
}

void AgentReach::SendCommandToNode(std::uint64_t node_id, const NodeCommandData& command) {
  SendFrame(AgentSide::Node, node_id, agenthub::EncodeNodeCommand(command));
}

void AgentReach::SendCommandToAgent(std::uint64_t agent_id, const NodeCommandData& command) {
  SendFrame(AgentSide::Forward, agent_id, agenthub::EncodeAgentCommand(command));
}

void AgentReach::NotifyNodeAPIURLChanged(std::uint64_t node_id, const std::string& new_url, const std::string& reason) {
  SendCommandToNode(node_id, agenthub::APIURLChangedCommand(new_url, reason));
}

void AgentReach::NotifyAgentAPIURLChanged(std::uint64_t agent_id, const std::string& new_url,
                                          const std::string& reason) {
  SendCommandToAgent(agent_id, agenthub::APIURLChangedCommand(new_url, reason));
}

std::optional<forward::AgentSendFailure> AgentReach::SendUpdateCommand(std::uint64_t agent_id,
                                                                       const forward::AgentUpdateCommand& c) {
  NodeCommandData command;
  command.CommandID = c.CommandID;
  command.Action = "update";
  command.PayloadJSON = agenthub::NodeUpdatePayload{c.Version, c.DownloadURL, c.Checksum}.ToJSON();
  // Returning nothing means the frame was queued, here or at the holder, not that the agent has
  // carried out the update. Other takes the remaining failures, such as one from encoding the
  // command.
  const auto failure = Capture([&] { SendCommandToAgent(agent_id, command); });
  if (!failure) return std::nullopt;
  if (agenthub::IsHubError(failure, agenthub::ErrAgentNotConnected())) return forward::AgentSendFailure::NotConnected;
  if (agenthub::IsHubError(failure, agenthub::ErrSendChannelFull())) return forward::AgentSendFailure::QueueFull;
  return forward::AgentSendFailure::Other;
}

std::pair<int, int> AgentReach::Broadcast(AgentSide side, const std::string& frame, const std::string& url_host) {
  // This process's agents are offered the frame directly and its own broadcast is ignored when it
  // comes back, so nobody is counted twice. With 3 of 4 here and replies of 2 of 2 and 0 of 1, the
  // result is 5 of 7.
  auto [notified, total] =
      side == AgentSide::Node ? hub_->OfferToAllNodes(frame, url_host) : hub_->OfferToAllAgents(frame);
  if (!channel_) return {notified, total};
  ReachMessage request;
  request.Type = std::string(kMessageBroadcast);
  request.Side = side;
  request.Frame = frame;
  // The request is published even if the list of others is empty or unreadable; Ask then returns
  // without waiting, and processes that answer later are missing from the counts.
  for (const auto& reply : Ask(std::move(request), OtherProcesses())) {
    notified += reply.Notified;
    total += reply.Total;
  }
  return {notified, total};
}

std::pair<int, int> AgentReach::BroadcastNodeAPIURLChanged(const std::string& new_url, const std::string& reason) {
  std::string frame;
  if (auto failure =
          Capture([&] { frame = agenthub::EncodeNodeCommand(agenthub::APIURLChangedCommand(new_url, reason)); })) {
    log_->Error("failed to marshal node API URL change message", "error", failure);
    return {0, static_cast<int>(hub_->NodeCount())};
  }
  const std::string host = agenthub::URLHostForLog(new_url);
  const auto [notified, total] = Broadcast(AgentSide::Node, frame, host);
  log_->Info("broadcasted API URL change to nodes", "url_host", host, "reason", reason, "nodes_notified", notified,
             "nodes_total", total);
  return {notified, total};
}

std::pair<int, int> AgentReach::BroadcastAPIURLChanged(const std::string& new_url, const std::string& reason) {
  const std::string host = agenthub::URLHostForLog(new_url);
  const auto [notified, total] = Broadcast(
      AgentSide::Forward, agenthub::EncodeAgentCommand(agenthub::APIURLChangedCommand(new_url, reason)), host);
  log_->Info("broadcasted API URL change to agents", "url_host", host, "reason", reason, "agents_notified", notified,
             "agents_total", total);
  return {notified, total};
}

std::vector<std::string> AgentReach::OtherProcesses() {
  std::vector<std::string> live;
  if (!presence_) return live;
  if (auto failure = Capture(
          [&] { live = presence_->Processes(shared::Context::Background().WithTimeout(kReachRedisTimeout)); })) {
    log_->Warn("failed to read the live server processes", "error", failure);
    return {};
  }
  std::vector<std::string> others;
  const auto now = std::chrono::steady_clock::now();
  // Taken after the Redis read, so a slow store does not hold up replies that need the same mutex.
  std::lock_guard lock(requests_mu_);
  for (auto& origin : live) {
    if (origin == origin_) continue;
    if (auto it = silent_.find(origin); it != silent_.end()) {
      if (now < it->second) continue;
      silent_.erase(it);
    }
    others.push_back(std::move(origin));
  }
  return others;
}

std::vector<ReachMessage> AgentReach::Ask(ReachMessage request, const std::vector<std::string>& awaited) {
  request.Origin = origin_;
  request.Request = shared::utils::RandomUUID();
  const std::string id = request.Request;
  {
    std::lock_guard lock(requests_mu_);
    // Registered before publishing, because a reply can arrive before Publish returns, and Handle
    // drops replies whose id it cannot find. The mutex is free during the publish for the same
    // reason.
    requests_[id] = PendingRequest{};
  }
  auto failure = Capture([&] {
    channel_->Publish(shared::Context::Background().WithTimeout(kReachRedisTimeout), EncodeReachMessage(request));
  });
  std::unique_lock lock(requests_mu_);
  if (failure) {
    requests_.erase(id);
    log_->Warn("failed to publish an agent request", "type", request.Type, "error", failure);
    return {};
  }
  // Compares origins rather than counting replies, so an answer from a process not on the list
  // does not stand in for one that is. It reads the shared map and has to run with the lock held.
  const auto unanswered = [&] {
    std::vector<std::string> left;
    for (const auto& origin : awaited) {
      const auto& replies = requests_[id].replies;
      if (std::none_of(replies.begin(), replies.end(), [&](const ReachMessage& r) { return r.Origin == origin; })) {
        left.push_back(origin);
      }
    }
    return left;
  };
  // The condition is tested before sleeping, so an empty list returns at once. The same test after
  // the wait tells which processes let the time run out.
  requests_cv_.wait_for(lock, options_.ReplyTimeout, [&] { return unanswered().empty(); });
  const auto silent = unanswered();
  std::vector<ReachMessage> replies = std::move(requests_[id].replies);
  requests_.erase(id);
  if (!silent.empty()) {
    log_->Warn("not every server process answered an agent request", "type", request.Type, "expected", awaited.size(),
               "answered", awaited.size() - silent.size());
    // Gone (killed, its marks and listing not yet expired): not waited for
    // again while they may outlive it.
    for (const auto& origin : silent) silent_[origin] = std::chrono::steady_clock::now() + options_.SilentFor;
  }
  return replies;
}

// ------------------------------------------------------------------ notices

void AgentReach::Publish(const ReachMessage& m) {
  if (!channel_) return;
  if (auto failure = Capture([&] {
        channel_->Publish(shared::Context::Background().WithTimeout(kReachRedisTimeout), EncodeReachMessage(m));
      })) {
    log_->Warn("failed to publish on the agent channel", "type", m.Type, "error", failure);
  }
}

// For notices meant for the other processes. The channel may send one later by itself, so whether
// it went out now does not matter, and nothing runs here.
void AgentReach::PublishNotice(const ReachMessage& m) {
  if (!channel_) return;
  if (auto failure = Capture([&] {
        channel_->Announce(shared::Context::Background().WithTimeout(kReachRedisTimeout), EncodeReachMessage(m));
      })) {
    log_->Warn("failed to publish on the agent channel", "type", m.Type, "kind", m.Notice.Kind, "id", m.Notice.ID,
               "error", failure);
  }
}

void AgentReach::Announce(AgentNotice notice) {
  if (!channel_) {
    RunHere(std::move(notice));
    return;
  }
  ReachMessage m;
  m.Type = std::string(kMessageNotice);
  m.Origin = origin_;
  m.Request = shared::utils::RandomHex(8);
  m.Notice = notice;
  bool sent = false;
  auto failure = Capture([&] {
    sent = channel_->Announce(shared::Context::Background().WithTimeout(kReachRedisTimeout), EncodeReachMessage(m));
  });
  // Once published, the notice returns to this process through Receive and runs then, in channel
  // order; running it now as well would push twice.
  if (sent) return;
  // The others get it when the channel sends it again; this process's own
  // agents get it now, and not once more when it comes back.
  if (!failure) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(ran_mu_);
    // Expired ids are cleared on this path, since a notice that does not come back cannot remove
    // its own. One stored at 10:00:00 can be cleared from 10:02:00 on.
    std::erase_if(ran_here_, [&](const auto& entry) { return entry.second <= now; });
    ran_here_[m.Request] = now + kRanHereMemory;
  }
  log_->Warn("an agent notice could not be published at once; the agents connected here are told now", "kind",
             notice.Kind, "id", notice.ID, "error", failure);
  RunHere(std::move(notice));
}

bool AgentReach::RanHere(const std::string& notice_id) {
  if (notice_id.empty()) return false;
  std::lock_guard lock(ran_mu_);
  // Erasing answers and forgets in one step, so an id holds back a single returning copy. Notices
  // made without an id do not get this far.
  return ran_here_.erase(notice_id) > 0;
}

void AgentReach::RunHere(AgentNotice notice) {
  if (stopped_) return;
  const NoticeKind* kind = FindNoticeKind(notice.Kind);
  if (!kind) {
    log_->Debug("unknown agent notice", "kind", notice.Kind);
    return;
  }
  std::string lane;
  switch (kind->Lane) {
    case NoticeLane::Node:
      // Dropped when the node is not held here: the holder gets the same notice from the channel.
      // A node has a lane of its own, "node:7" for id 7, which keeps its pushes in order among
      // themselves.
      if (!hub_->IsNodeOnline(notice.ID)) return;
      lane = "node:" + std::to_string(notice.ID);
      break;
    case NoticeLane::Agent:
      if (!hub_->IsAgentOnline(notice.ID)) return;
      lane = kForwardLane;
      break;
    case NoticeLane::AnyAgent:
      // Which agents these reach takes a store read; none are held here.
      if (hub_->AgentCount() == 0) return;
      lane = kForwardLane;
      break;
    case NoticeLane::Disconnect:
      hub_->DisconnectAgent(notice.ID);
      return;
    case NoticeLane::AtOnce:
      if (auto failure = Capture([&] { notices_->Get().OnNotice(shared::Context::Background(), notice); })) {
        log_->Warn("failed to hand over an agent notice", "kind", notice.Kind, "id", notice.ID, "error", failure);
      }
      return;
    case NoticeLane::Takeover:
      return;
  }
  // The task captures copies and shared pointers, not this object, so it does not depend on
  // AgentReach still existing.
  pushes_->Post(lane, [notices = notices_, log = log_, notice = std::move(notice)] {
    // Made inside the task, so that time spent waiting in the lane does not eat into the 30
    // seconds.
    const auto ctx = shared::Context::Background().WithTimeout(kNoticePushTimeout);
    if (auto failure = Capture([&] { notices->Get().OnNotice(ctx, notice); })) {
      log->Warn("failed to push an agent notice", "kind", notice.Kind, "id", notice.ID, "error", failure);
    }
  });
}

void AgentReach::DisconnectAgent(std::uint64_t agent_id) {
  // Announced because the caller need not know which process holds the agent. With a working
  // channel the connection closes when the notice comes round, which may be after this returns.
  Announce({std::string(kNoticeDisconnect), agent_id, "", "", ""});
}

void AgentReach::PassOn(std::uint64_t agent_id, const std::string& result_json) {
  ReachMessage m;
  m.Type = std::string(kMessageNotice);
  m.Origin = origin_;
  m.Notice = AgentNotice{std::string(kNoticeProbeResult), agent_id, "", "", result_json};
  PublishNotice(m);
}

void AgentReach::RelayAdminEvent(std::string_view event, const std::string& sid, const std::string& name) {
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["event"] = std::string(event);
  data["sid"] = sid;
  data["name"] = name;
  ReachMessage m;
  m.Type = std::string(kMessageNotice);
  m.Origin = origin_;
  // Data is JSON text inside the JSON message, so PushAdminEvent parses it a second time. The id
  // is 0 because the event names its agent by sid.
  m.Notice = AgentNotice{std::string(kNoticeAdminEvent), 0, "", "",
                         data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
  PublishNotice(m);
}

// Also false when the store cannot be read or the holder is marked silent, so in doubt a closed
// connection is treated as really gone.
bool AgentReach::HeldElsewhere(AgentSide side, std::uint64_t id) { return RemoteHolder(side, id).has_value(); }

void AgentReach::TakeOver(const shared::Context& ctx, AgentSide side, std::uint64_t id,
                          const std::string& registration) {
  if (!channel_) {
    if (presence_) presence_->Mark(ctx, side, id);
    return;
  }
  ReachMessage m;
  m.Type = std::string(kMessageNotice);
  m.Origin = origin_;
  // The registration travels with the notice, so that when it comes back OnTakeover can tell the
  // hub which registration was confirmed.
  m.Request = registration;
  m.Notice =
      AgentNotice{std::string(side == AgentSide::Node ? kNoticeNodeTakeover : kNoticeAgentTakeover), id, "", "", ""};
  auto failure = Capture([&] { channel_->PublishTakeover(ctx, EncodeReachMessage(m), side, id, origin_); });
  if (!failure) return;
  // Unannounced, this connection yields to any later notice of another
  // process; it is marked here all the same.
  log_->Warn("failed to announce an agent connection to the other server processes", "side", SideName(side), "id", id,
             "error", failure);
  // No notice can be counted on to come back and confirm the registration, so the hub is told
  // here.
  hub_->TakeoverSeen(side, id, registration);
  if (presence_) presence_->Mark(ctx, side, id);
}

void AgentReach::OnTakeover(const ReachMessage& m) {
  const AgentSide side = m.Notice.Kind == kNoticeNodeTakeover ? AgentSide::Node : AgentSide::Forward;
  if (m.Origin == origin_) {
    // If A's notice precedes B's on the channel, A sees its own confirmed and then B's, while B
    // hears of A first and confirms itself last; both end with B as the newest holder.
    hub_->TakeoverSeen(side, m.Notice.ID, m.Request);
    return;
  }
  hub_->TakenOver(side, m.Notice.ID, m.Origin);
}

// ------------------------------------------------------------------ the receiver

void AgentReach::Answer(const ReachMessage& request, ReachMessage reply) {
  // The asker becomes the addressee, and the request id goes back unchanged, since that is what
  // the asker files replies under.
  reply.Origin = origin_;
  reply.To = request.Origin;
  reply.Request = request.Request;
  Publish(reply);
}

std::optional<std::string> AgentReach::Receive(std::string_view payload) {
  ReachMessage m;
  try {
    m = DecodeReachMessage(payload);
  } catch (const std::exception& e) {
    // Sealed by a process of this deployment, yet not a message of this
    // version's: the channel records it with its other refusals, at most
    // once a minute.
    return std::string(e.what());
  }
  Handle(std::move(m));
  return std::nullopt;
}

void AgentReach::Handle(ReachMessage m) {
  if (m.Type == kMessageNotice) {
    // This process's own notices come back too: every notice, whoever made
    // it, runs in the order the channel carries it; one that ran here when
    // it could not be published runs once. A probe result passed on from
    // here is for the others.
    const NoticeKind* kind = FindNoticeKind(m.Notice.Kind);
    if (kind && !kind->Published) return;
    if (kind && kind->Lane == NoticeLane::AtOnce && m.Origin == origin_) return;
    if (m.Origin == origin_ && RanHere(m.Request)) return;
    if (kind && kind->Lane == NoticeLane::Takeover) {
      // Here, on the receiving thread: the connection it ends gets no
      // notice the channel carries after it.
      OnTakeover(m);
      return;
    }
    RunHere(std::move(m.Notice));
    return;
  }
  // This process's own requests and replies are for the others.
  if (m.Origin == origin_) return;
  if (m.Type == kMessageSend) {
    // The channel delivers to every process, but the one named acts. A stopped process stays
    // silent, and the asker finds out by its timeout.
    if (m.To != origin_ || stopped_) return;
    const auto failure = Capture([&] {
      if (m.Side == AgentSide::Node) {
        hub_->SendMessageToNode(m.ID, m.Frame);
      } else {
        hub_->SendMessageToAgent(m.ID, m.Frame);
      }
    });
    // A reply goes out on failure too, so that the asker gets a reason instead of waiting out its
    // timeout.
    ReachMessage reply;
    reply.Type = std::string(kMessageSent);
    reply.Result = std::string(SendResultOf(failure));
    Answer(m, std::move(reply));
  } else if (m.Type == kMessageBroadcast) {
    if (stopped_) return;
    ReachMessage reply;
    reply.Type = std::string(kMessageCounted);
    std::tie(reply.Notified, reply.Total) =
        m.Side == AgentSide::Node ? hub_->OfferToAllNodes(m.Frame, "") : hub_->OfferToAllAgents(m.Frame);
    Answer(m, std::move(reply));
  } else if (m.Type == kMessageSent || m.Type == kMessageCounted) {
    if (m.To != origin_) return;
    {
      std::lock_guard lock(requests_mu_);
      auto it = requests_.find(m.Request);
      if (it == requests_.end()) return;  // answered too late
      it->second.replies.push_back(std::move(m));
    }
    // Several requests may wait on the one condition variable, so all are woken and each checks
    // its own id.
    requests_cv_.notify_all();
  } else {
    log_->Debug("unknown agent message", "type", m.Type);
  }
}

void AgentReach::ChannelUp() {
  if (!presence_ || stopped_) return;
  // Joining waits for the subscription, so that a listed process is one that can hear requests;
  // listed earlier, it would keep askers waiting.
  if (auto failure = Capture([&] { presence_->Join(shared::Context::Background().WithTimeout(kReachRedisTimeout)); })) {
    log_->Warn("failed to join the list of live server processes", "error", failure);
  }
}

void AgentReach::FullSyncToAgent(const shared::Context&, std::uint64_t agent_id) {
  // Queued in the forward lane with the other pushes, so the full configuration does not overtake
  // those already there. The caller's context is unused; the push gets its own when it runs.
  RunHere({std::string(kNoticeAgentFullSync), agent_id, "", "", ""});
}

void AgentReach::ChannelRepair() {
  const auto nodes = hub_->NodeIDs();
  const auto agents = hub_->AgentIDs();
  log_->Warn("agent channel back after a gap; sending full configurations to the agents held here", "nodes",
             nodes.size(), "agents", agents.size());
  // The ids are a snapshot; RunHere checks again that an agent is still held, so one that left
  // meanwhile is skipped. Forward agents go through their shared lane, nodes through lanes of
  // their own.
  for (const auto id : nodes) RunHere({std::string(kNoticeNodeFullSync), id, "", "", ""});
  for (const auto id : agents) RunHere({std::string(kNoticeAgentFullSync), id, "", "", ""});
}

}  // namespace tavok::application::agents
