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
  std::unordered_map<std::uint64_t, NodeIdentity> all;
  std::unordered_map<std::string, std::uint64_t> by_sid;
  for (auto& n : list) {
    by_sid[n.SID] = n.ID;
    all[n.ID] = std::move(n);
  }
  all_nodes_ = std::move(all);
  sid_to_id_ = std::move(by_sid);
  last_updated_ = shared::biztime::NowUTC();
  log_->Debug("node metadata cache refreshed", "node_count", all_nodes_.size());
}

StatusMap NodeStatusQuerierAdapter::GetBatchStatus(const std::vector<std::string>& sids) {
  const auto ctx = shared::Context::Background().WithTimeout(kQueryTimeout);
  shared::errors::Observed([&] { RefreshCacheIfNeeded(ctx); },
                           shared::logger::OnFailure(log_, "failed to refresh node metadata cache"));
  std::vector<std::uint64_t> ids;
  std::unordered_map<std::uint64_t, NodeIdentity> wanted;
  {
    std::shared_lock lock(mu_);
    if (sids.empty()) {
      for (const auto& [id, node] : all_nodes_) {
        ids.push_back(id);
        wanted.emplace(id, node);
      }
    } else {
      for (const auto& sid : sids) {
        auto it = sid_to_id_.find(sid);
        if (it == sid_to_id_.end() || wanted.count(it->second) > 0) continue;
        ids.push_back(it->second);
        wanted.emplace(it->second, all_nodes_.at(it->second));
      }
    }
  }
  StatusMap out;
  // A few hundred nodes at a time: what a read holds on its way to the
  // status texts (the stored hashes, their records) is several times the
  // texts themselves, and for a fleet of thousands that was tens of
  // megabytes every second while a stream was open.
  for (std::size_t from = 0; from < ids.size(); from += kReadChunk) {
    const std::vector<std::uint64_t> chunk(
        ids.begin() + static_cast<std::ptrdiff_t>(from),
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), from + kReadChunk)));
    auto statuses = shared::errors::Observed(
        [&] { return statuses_->GetStatusJSON(ctx, chunk); },
        shared::logger::OnFailure(log_, "failed to get batch node status from redis", "node_count", ids.size()));
    for (auto& [id, json] : statuses) {
      auto it = wanted.find(id);
      if (it == wanted.end()) continue;
      out[it->second.SID] = AgentStatusData{it->second.Name, std::move(json)};
    }
  }
  return out;
}

}  // namespace tavok::application::adminhub
