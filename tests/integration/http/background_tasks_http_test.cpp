// The work a request starts and does not wait for runs on the router's
// background tasks, which the router's shutdown runs to the end before the
// stores go.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/node/usecases/node_management_ports.hpp"
#include "internal/domain/node/repository.hpp"
#include "internal/infrastructure/repository/node_repository.hpp"
#include "internal/shared/id/id.hpp"
#include "tests/support/node_fakes.hpp"
#include "tests/support/node_fixtures.hpp"
#include "tests/support/user_api_fixture.hpp"

namespace tavok::testing {
namespace {

using namespace std::chrono_literals;

// Holds every address-change notice until opened.
class GatedAddressNotifier final : public application::node::NodeAddressChangeNotifier {
 public:
  // Counts the call before blocking and records the node only after the gate opens, so a test can
  // tell a notice that has started from one that has finished.
  void NotifyNodeAddressChange(const shared::Context&, std::uint64_t node_id) override {
    std::unique_lock lock(mu_);
    ++started_;
    cv_.notify_all();
    // Waiting releases the mutex, which lets the test thread call the other methods meanwhile. A
    // notice that arrives after the gate has opened passes straight through.
    cv_.wait(lock, [&] { return open_; });
    notified_.push_back(node_id);
  }
  // The gate never closes again, so a second call, such as the one in TearDown, changes nothing.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitStarted(std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return started_ > 0; });
  }
  std::vector<std::uint64_t> Notified() {
    std::lock_guard lock(mu_);
    return notified_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int started_ = 0;
  std::vector<std::uint64_t> notified_;
};

class BackgroundTasksHTTPTest : public UserAPITest {
 protected:
  // The gate already exists here because its member initializer runs at construction.
  void Configure() override {
    overrides_.Nodes.ConfigChanges = std::make_shared<RecordingNodeNotifier>();
    overrides_.Nodes.AddressChanges = gate_;
  }
  void SetUp() override {
    UserAPITest::SetUp();
    // A skip or fatal failure in the base only returns from the base's own SetUp, so this one has
    // to stop by itself before it touches the store.
    if (IsSkipped() || HasFatalFailure()) return;
    nodes_ = infrastructure::repository::NewNodeRepository(store_->DB(), QuietLogger());
    node_ = domain::node::NewNode(NodeParams("edge-tasks"), [] { return shared::id::NewNodeID(); });
    // Generated before the node is stored, so that the stored node matches the token the reports
    // send.
    token_ = node_->GenerateAPIToken();
    nodes_->Create(ctx_, *node_);
    // The address the node had: a report of another one is a change.
    nodes_->UpdateLastSeenAt(ctx_, node_->ID(), "198.51.100.1", "", "", "", "");
  }
  void TearDown() override {
    gate_->Open();  // a failed test must not leave the shutdown waiting
    UserAPITest::TearDown();
  }

  HttpResponse ReportAddress(const std::string& ipv4) {
    const nlohmann::json report = {{"cpu_percent", 1}, {"public_ipv4", ipv4}};
    return Call("PUT", "/agents/" + node_->SID() + "/status", report.dump(), {{"X-Node-Token", token_}});
  }

  std::shared_ptr<GatedAddressNotifier> gate_ = std::make_shared<GatedAddressNotifier>();
  std::shared_ptr<domain::node::NodeRepository> nodes_;
  domain::node::NodePtr node_;
  std::string token_;
  shared::Context ctx_ = shared::Context::Background();
};

TEST_F(BackgroundTasksHTTPTest, ShutdownWaitsForTheNoticeAReportQueued) {
  const auto r = ReportAddress("203.0.113.9");
  ASSERT_EQ(r.status, 200) << r.body;  // answered while the notice waits
  ASSERT_TRUE(gate_->WaitStarted(5s));

  // Runs on its own thread because the call is expected to block. Until the gate opens, use only
  // checks that do not return: leaving early would make this future's destructor wait for a
  // shutdown that the gate still holds, before TearDown could open it.
  auto shutdown = std::async(std::launch::async, [&] { router_->Shutdown(); });
  EXPECT_EQ(shutdown.wait_for(300ms), std::future_status::timeout) << "the shutdown left a notice running";
  EXPECT_TRUE(gate_->Notified().empty());

  gate_->Open();
  ASSERT_EQ(shutdown.wait_for(30s), std::future_status::ready);
  // Exactly one entry: the queued notice ran to its end, and ran once.
  EXPECT_EQ(gate_->Notified(), std::vector<std::uint64_t>{node_->ID()});
}

}  // namespace
}  // namespace tavok::testing
