#include "internal/application/adminhub/node_status_querier.hpp"

#include <algorithm>
#include <cstddef>
#include <mutex>

#include "internal/shared/biztime/biztime.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::application::adminhub {

namespace {
constexpr std::chrono::seconds kCacheLifetime{60};
constexpr std::chrono::seconds kQueryTimeout{10};
constexpr std::size_t kReadChunk = 500;
}  // namespace

NodeStatusQuerierAdapter::NodeStatusQuerierAdapter(std::shared_ptr<NodeIdentitySource> nodes,
                                                   std::shared_ptr<NodeStatusReader> statuses,
                                                   shared::logger::LoggerPtr logger)
    : nodes_(std::move(nodes)), statuses_(std::move(statuses)), log_(std::move(logger)) {}

void NodeStatusQuerierAdapter::RefreshCacheIfNeeded(const shared::Context& ctx) {
  {
    std::shared_lock lock(mu_);
    if (shared::biztime::NowUTC() - last_updated_ <= kCacheLifetime) return;
  }
  // Held across the load so that callers arriving meanwhile wait for it
  // instead of loading again.
  std::unique_lock lock(mu_);
  if (shared::biztime::NowUTC() - last_updated_ <= kCacheLifetime) return;
  auto list = nodes_->GetAllIdentities(ctx);
  std::sort(list.begin(), list.end(), [](const NodeIdentity& a, const NodeIdentity& b) { return a.SID < b.SID; });
  list.erase(std::unique(list.begin(), list.end(),
                         [](const NodeIdentity& a, const NodeIdentity& b) { return a.SID == b.SID; }),
             list.end());
  std::unordered_map<std::string, std::size_t> position;
  position.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) position.emplace(list[i].SID, i);
  by_sid_ = std::make_shared<const Identities>(std::move(list));
  position_ = std::move(position);
  last_updated_ = shared::biztime::NowUTC();
  log_->Debug("node metadata cache refreshed", "node_count", by_sid_->size());
}

void NodeStatusQuerierAdapter::VisitBatchStatus(const std::vector<std::string>& sids, const StatusVisitor& visit) {
  const auto ctx = shared::Context::Background().WithTimeout(kQueryTimeout);
  shared::errors::Observed([&] { RefreshCacheIfNeeded(ctx); },
                           shared::logger::OnFailure(log_, "failed to refresh node metadata cache"));
  // The nodes asked for, in SID order, each once.
  std::shared_ptr<const Identities> nodes;
  std::vector<const NodeIdentity*> wanted;
  {
    std::shared_lock lock(mu_);
    nodes = by_sid_;
    if (sids.empty()) {
      wanted.reserve(nodes->size());
      for (const auto& node : *nodes) wanted.push_back(&node);
    } else {
      std::vector<std::size_t> at;
      for (const auto& sid : sids) {
        if (auto it = position_.find(sid); it != position_.end()) at.push_back(it->second);
      }
      std::sort(at.begin(), at.end());
      at.erase(std::unique(at.begin(), at.end()), at.end());
      for (auto i : at) wanted.push_back(&(*nodes)[i]);
    }
  }
  // A few hundred nodes at a time, each batch handed on before the next is
  // read: what a read holds on its way to the status texts (the stored
  // hashes, their records) is several times the texts themselves, and the
  // texts of a fleet of thousands are megabytes every second while a
  // stream is open.
  std::vector<std::uint64_t> ids;
  for (std::size_t from = 0; from < wanted.size(); from += kReadChunk) {
    const std::size_t to = std::min(wanted.size(), from + kReadChunk);
    ids.clear();
    for (std::size_t i = from; i < to; ++i) ids.push_back(wanted[i]->ID);
    // A failure goes up to the hub, which records it as it answers it.
    auto statuses = statuses_->GetStatusJSON(ctx, ids);
    for (std::size_t i = from; i < to; ++i) {
      auto it = statuses.find(wanted[i]->ID);
      if (it == statuses.end()) continue;
      visit(wanted[i]->SID, AgentStatusData{wanted[i]->Name, std::move(it->second)});
    }
  }
}

}  // namespace tavok::application::adminhub
