#pragma once

// Recording stand-ins for the agent side of node management: the node
// configuration push and the forward agents' address-change notice.

#include <cstdint>
#include <mutex>
#include <vector>

#include "internal/application/node/usecases/node_management_ports.hpp"

namespace tavok::testing {

// Records the node ids it is told about, in order.
class RecordingNodeNotifier final : public application::node::NodeConfigChangeNotifier,
                                    public application::node::NodeAddressChangeNotifier {
 public:
  void NotifyConfigChange(const shared::Context&, std::uint64_t node_id) override {
    std::lock_guard lock(mu_);
    config_.push_back(node_id);
  }
  void NotifyNodeAddressChange(const shared::Context&, std::uint64_t node_id) override {
    std::lock_guard lock(mu_);
    address_.push_back(node_id);
  }
  std::vector<std::uint64_t> ConfigPushes() const {
    std::lock_guard lock(mu_);
    return config_;
  }
  std::vector<std::uint64_t> AddressChanges() const {
    std::lock_guard lock(mu_);
    return address_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::uint64_t> config_;
  std::vector<std::uint64_t> address_;
};

}  // namespace tavok::testing
