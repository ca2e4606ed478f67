/*
 * Runs the reminder and admin notification schedulers on real threads, with fakes in place of
 * storage and the bot. The first test makes a run hang and checks that Stop cancels it and waits
 * for its end. The second offers an offline node at start and waits for the message to reach the
 * admin's chat. What the threads do is seen through the fakes, polled by Eventually.
 */
#include "internal/infrastructure/scheduler/telegram_schedulers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "internal/application/telegram/services/admin_telegram_service.hpp"
#include "internal/application/telegram/usecases/process_reminder_use_case.hpp"
#include "internal/application/telegram/usecases/summary_use_cases.hpp"
#include "internal/shared/biztime/biztime.hpp"
#include "tests/support/local_slot_claims.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/subscription_fakes.hpp"
#include "tests/support/telegram_fakes.hpp"

namespace tavok {
namespace {

namespace app = application::telegram;
using namespace std::chrono_literals;

// Tries up to 1000 times with 10 ms between, so it gives up after ten seconds or a little more.
// The predicate is called once more for the result even after it has held, so it must still hold
// on a repeated call.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  return pred();
}

TEST(ReminderScheduler, RunsAtOnceAndCancelsARunThatOutlastsTheStop) {
  auto bindings = std::make_shared<testing::FakeTelegramBindings>();
  auto reminders = std::make_shared<app::ProcessReminderUseCase>(
      bindings, std::make_shared<testing::FakeSubscriptions>(), std::make_shared<testing::FakePlans>(),
      std::make_shared<testing::FakePeriodUse>(), std::make_shared<testing::RecordingBot>(), testing::QuietLogger());
  // Set before Start, so that the very first run already hangs.
  bindings->hang = true;

  // The hour is far longer than the test, and the 50 ms keep the wait for the hanging run short.
  infrastructure::scheduler::ReminderScheduler scheduler(reminders, testing::LocalSlots(), testing::QuietLogger(), 1h,
                                                         50ms);
  scheduler.Start();
  ASSERT_TRUE(Eventually([&] { return bindings->finds.load() == 1; })) << "no run at start";
  // The cancelled run has ended by the time Stop returns: nothing of it
  // runs on into the teardown of what it uses.
  scheduler.Stop();
  EXPECT_TRUE(bindings->saw_cancel.load()) << "the hanging run was not cancelled, or Stop did not wait for its end";
  // Still one find, so stopping started no further run.
  EXPECT_EQ(bindings->finds.load(), 1);
}

TEST(AdminNotificationScheduler, ChecksOfflineResourcesAtStartAndStops) {
  auto admins = std::make_shared<testing::FakeAdminBindings>();
  auto roles = std::make_shared<testing::FakeRoles>();
  // Number 1 appears both among the admins and in the binding, and 10 is the chat in which the
  // message is expected.
  roles->admins = {1};
  admins->Add(1, 10, 3);
  auto fleet = std::make_shared<testing::FakeFleet>();
  // The node's time lies an hour back, which is enough for the check at start to report it.
  fleet->nodes = {{1, "node_a", "a", true, shared::biztime::NowUTC() - 1h, false}};
  auto bot = std::make_shared<testing::RecordingBot>();
  // One bot object fills both bot parameters, so whatever is sent through either can be read from
  // the same place.
  auto check = std::make_shared<app::CheckOfflineUseCase>(admins, fleet, std::make_shared<testing::FakeLocks>(), bot,
                                                          bot, roles, testing::QuietLogger());
  const app::SummarySources sources{admins,
                                    std::make_shared<testing::FakeCensus>(),
                                    fleet,
                                    nullptr,
                                    std::make_shared<testing::FakeDailyUsage>(),
                                    bot,
                                    bot,
                                    roles};
  auto processor = std::make_shared<app::AdminNotificationProcessor>(
      check, std::make_shared<app::SendDailySummaryUseCase>(sources, testing::QuietLogger()),
      std::make_shared<app::SendWeeklySummaryUseCase>(sources, testing::QuietLogger()));

  infrastructure::scheduler::AdminNotificationScheduler scheduler(processor, testing::LocalSlots(),
                                                                  testing::QuietLogger(), {});
  scheduler.Start(shared::Context::Background());
  std::vector<testing::RecordingBot::Sent> sent;
  // Messages are gathered in sent, outside the predicate, because Eventually calls it again after
  // success and another Take need not return them a second time.
  ASSERT_TRUE(Eventually([&] {
    for (auto& s : bot->Take()) sent.push_back(s);
    return !sent.empty();
  }));
  EXPECT_EQ(sent[0].chat, 10);
  // The mute button refers to the node by its text identifier, not by its number 1.
  EXPECT_EQ(sent[0].keyboard["inline_keyboard"][0][0]["callback_data"], "mute:node:node_a");
  scheduler.Stop();
}

}  // namespace
}  // namespace tavok
