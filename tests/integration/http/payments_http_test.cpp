// POST /payments and the gateway's callback through a real socket, over the
// real route table and a migrated scratch database, with a fake gateway whose
// signed callbacks the tests post as the gateway would.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/subscription/usecases/subscription_lifecycle_use_cases.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "tests/support/admin_bot.hpp"
#include "tests/support/envelope.hpp"
#include "tests/support/fake_payment_gateway.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/store_rows.hpp"
#include "tests/support/subscription_api_fixture.hpp"

namespace tavok::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Drives payment orders from request to settlement. SetUp makes a plan with three prices and an
// inactive subscription, sid_, owned by user_. A typical test opens an order with Pay or Order,
// turns the order's data into a gateway report with Report, and posts it through Callback, which
// signs it. The effect is then read from the answer, the payments row, the subscription's status,
// the notifier and the captured log. The order number ties the steps together: the gateway's
// number in a report is "GW-" followed by it.
class PaymentsAPITest : public SubscriptionAPITest {
 protected:
  // Tests that need another setting override this and call it first, as PaymentsWithoutGatewayTest
  // does.
  void Configure() override {
    // The notify URL given to the gateway is built on this base: OrderOpensAtTheGateway expects it
    // followed by /payments/callback.
    cfg_.Server.BaseURL = "https://api.example.com";
    log_ = logs_.Logger();
    // The pointer is shared, so the gateway that the server calls is the one whose requests the
    // tests read and which they can tell to refuse.
    overrides_.PaymentGateway = gateway_;
  }

  void SetUp() override {
    SubscriptionAPITest::SetUp();
    // A fatal failure or a skip in the base SetUp ends that function but not this one. Without
    // this check the requests below would run against a half-built fixture.
    if (HasFatalFailure() || IsSkipped()) return;
    // Prices are in hundredths: 1999 is 19.99 USD. The weekly price is created inactive, which
    // gives Refusals a cycle that exists in the plan but cannot be bought.
    plan_ = NewPlan("pay", json::array({Price("monthly", 1999), Price("yearly", 19900), Price("weekly", 500, false)}));
    sid_ = Subscribe(user_);
    // Take empties the notifier, so what a test takes later comes from its own steps and not from
    // this setup.
    notifier_->Take();
  }

  // A new inactive subscription; its public id.
  std::string Subscribe(const SignedIn& who) {
    const auto r = As(who, "POST", "/subscriptions", json{{"plan_id", plan_}, {"billing_cycle", "monthly"}}.dump());
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r)["data"]["subscription"]["id"];
  }

  // Fills in a cycle and a method when the key is absent. A key that is present stays as it is,
  // even when empty, so a test can send "" to have the field refused. The body is taken by value,
  // so the caller's copy does not change.
  HttpResponse Pay(const SignedIn& who, json body) {
    if (!body.contains("billing_cycle")) body["billing_cycle"] = "monthly";
    if (!body.contains("payment_method")) body["payment_method"] = "alipay";
    return As(who, "POST", "/payments", body.dump());
  }

  // An order for the user's subscription; its data.
  json Order(const std::string& sid) {
    // Buys the monthly cycle through Pay's defaults, so the order is for 1999 USD, the amount
    // Report gives by default.
    const auto r = Pay(user_, {{"subscription_id", sid}});
    EXPECT_EQ(r.status, 200) << r.body;
    return Body(r)["data"];
  }

  // Sent with Call and not As: the gateway has no account and is known by its signature alone.
  HttpResponse Callback(const json& body, const std::string& signature = "") {
    // Serialized once, so the signature covers exactly the bytes that are sent.
    const std::string text = body.dump();
    return Call("POST", "/payments/callback", text,
                {{"X-Signature", signature.empty() ? FakePaymentGateway::Sign(text) : signature}});
  }

  // The gateway's report on an order: paid in full unless told otherwise.
  static json Report(const json& order, const std::string& status = "TRADE_SUCCESS", std::int64_t amount = 1999,
                     const std::string& currency = "USD") {
    // The defaults fit a monthly order. A report on a yearly one would have to pass 19900, or it
    // would be refused as a mismatch.
    return json{{"gateway_order_no", "GW-" + order["order_no"].get<std::string>()},
                {"transaction_id", "tx-" + order["order_no"].get<std::string>()},
                {"amount", amount},
                {"currency", currency},
                {"status", status}};
  }

  // Reads one column of a payment as text, whatever its type, so a version is compared with "1".
  // SQL NULL comes back as the word NULL. The column name goes into the statement as it is, so
  // pass fixed names.
  std::string PaymentColumn(const std::string& column, std::uint64_t id) {
    shared::db::Conn conn = store_->DB()->Acquire(shared::Context::Background());
    std::string value;
    soci::indicator ind = soci::i_null;
    *conn << "SELECT " + column + " FROM payments WHERE id = " + std::to_string(id), soci::into(value, ind);
    return ind == soci::i_ok ? value : "NULL";
  }

  // Asks over HTTP as user_, so it shows the status that the owner would see and suits
  // subscriptions of that account.
  std::string Status(const std::string& sid) {
    return Body(As(user_, "GET", "/subscriptions/" + sid))["data"]["status"];
  }

  // The callers compare whole bodies as text, so key order matters. ordered_json keeps success
  // before message; plain json would sort the keys and put message first.
  static std::string Ok(const std::string& message) {
    return nlohmann::ordered_json{{"success", true}, {"message", message}}.dump();
  }

  LogCapture logs_;
  // Created along with the fixture object, so it exists by the time Configure hands it over.
  std::shared_ptr<FakePaymentGateway> gateway_ = std::make_shared<FakePaymentGateway>();
  std::string plan_;
  // Shared by the steps of a test: once it has a pending order, a second order for it is refused,
  // so a test that needs another takes a new one from Subscribe.
  std::string sid_;
};

TEST_F(PaymentsAPITest, OrderOpensAtTheGateway) {
  // Taken before the request, so that the expiry can be bounded from below.
  const auto before = std::chrono::system_clock::now();
  const auto r = Pay(user_, {{"subscription_id", sid_}, {"return_url", "https://app.example.com/done"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const json b = Body(r);
  EXPECT_EQ(b["message"], "payment created successfully");
  const json& d = b["data"];
  const std::string order_no = d["order_no"];
  // regex_match must match the whole string: PAY and exactly twenty digits, nothing after them.
  EXPECT_TRUE(std::regex_match(order_no, std::regex(R"(PAY\d{20})"))) << order_no;
  EXPECT_GT(d["payment_id"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(d["payment_url"], "https://pay.example.test/checkout/" + order_no);
  EXPECT_EQ(d["qr_code"], "qr:" + order_no);
  const std::string expiry = d["expired_at"];
  EXPECT_TRUE(std::regex_match(expiry, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << expiry;
  const auto expires = shared::utils::ParseRFC3339(expiry);
  // The expiry has whole seconds, so the lower bound is cut to seconds too. A request at
  // 12:00:00.7 may answer 12:30:00Z, which is earlier than 12:30:00.7 but still right.
  EXPECT_GE(expires, std::chrono::time_point_cast<std::chrono::seconds>(before) + 30min);
  EXPECT_LE(expires, std::chrono::system_clock::now() + 30min);

  const auto requests = gateway_->Requests();
  // ASSERT, because the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].OrderNo, order_no);
  EXPECT_EQ(requests[0].Amount, 1999);
  EXPECT_EQ(requests[0].Currency, "USD");
  EXPECT_EQ(requests[0].Subject, "Subscription - Plan pay");
  EXPECT_EQ(requests[0].Body, "Purchase Plan pay subscription");
  EXPECT_EQ(requests[0].ReturnURL, "https://app.example.com/done");
  EXPECT_EQ(requests[0].NotifyURL, "https://api.example.com/payments/callback");
  EXPECT_EQ(Status(sid_), "inactive") << "an order activates nothing";

  // The internal number is still taken.
  const auto other = Subscribe(user_);
  // Uses a new subscription because sid_ already has a pending order. The yearly cycle also shows
  // that the amount follows the chosen price.
  const auto by_number = Pay(user_, {{"subscription_id", SubscriptionID(other)}, {"billing_cycle", "yearly"}});
  ASSERT_EQ(by_number.status, 200) << by_number.body;
  EXPECT_EQ(gateway_->Requests().back().Amount, 19900);
}

TEST_F(PaymentsAPITest, Refusals) {
  const auto stranger = NewAccount("stranger@example.com");
  const auto active = Subscribe(user_);
  // Activated through the use case and not by paying, so the payments table stays empty for the
  // count after the loop.
  router_->subscriptions->UseCases.Activate->Execute(shared::Context::Background(), SubscriptionID(active));

  struct Case {
    std::string name;
    // Points at user_ or at the local stranger, both of which outlive the table.
    const SignedIn* who;
    json body;
    int status;
    std::string message;  // the whole message, or its start when it ends in "..."
  };
  // A list of pairs that start with a string becomes a JSON object, so the inner braces are
  // request bodies. The cases can share sid_ because a refused request leaves no pending order
  // behind. Those with "" rely on Pay not replacing a key that is present.
  const std::vector<Case> cases = {
      {"someone else's",
       &stranger,
       {{"subscription_id", sid_}},
       403,
       "failed to create payment: permission denied: you don't own this subscription"},
      {"unknown",
       &user_,
       {{"subscription_id", "sub_AbCdEfGhIjKl"}},
       404,
       "failed to create payment: subscription not found"},
      {"active",
       &user_,
       {{"subscription_id", active}},
       500,
       "failed to create payment: subscription status invalid for payment: active"},
      {"no price",
       &user_,
       {{"subscription_id", sid_}, {"billing_cycle", "weekly"}},
       500,
       "failed to create payment: pricing not found for selected billing cycle"},
      {"no method", &user_, {{"subscription_id", sid_}, {"payment_method", ""}}, 400, "invalid request: ..."},
      {"other method", &user_, {{"subscription_id", sid_}, {"payment_method", "paypal"}}, 400, "invalid request: ..."},
      {"no cycle", &user_, {{"subscription_id", sid_}, {"billing_cycle", ""}}, 400, "invalid request: ..."},
      {"no subscription", &user_, json::object(), 400, "invalid request: ..."},
      {"bad id",
       &user_,
       {{"subscription_id", "abc"}},
       400,
       "invalid request: subscription_id must be a subscription ID (sub_...) or a positive number"},
      {"id 0", &user_, {{"subscription_id", 0}}, 400, "invalid request: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Pay(*c.who, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    const json error = Body(r)["error"];
    EXPECT_EQ(error["type"], "error");
    const std::string message = error["message"];
    // Drops the three dots and compares the rest as a prefix: "invalid request: ..." has 20
    // characters, so the message must start with the first 17.
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 3))) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
  // Call sends no sign-in, unlike Pay.
  EXPECT_EQ(Call("POST", "/payments", json{{"subscription_id", sid_}}.dump()).status, 401);
  // Covers the whole table of cases at once: a refusal at any stage stores no payment.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM payments"), 0);

  gateway_->Refuse(true);
  // The request is valid in itself, and sid_ has no pending order, so the gateway's refusal is
  // what stops it.
  const auto refused = Pay(user_, {{"subscription_id", sid_}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(Body(refused)["error"]["message"],
            "failed to create payment: failed to create payment in gateway: gateway refused the order");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM payments"), 0) << "nothing is stored when the gateway refuses";
}

TEST_F(PaymentsAPITest, OnePendingOrderUntilItExpires) {
  const json first = Order(sid_);
  // Another payment method does not help: the limit is one pending order for the subscription, not
  // one for each method.
  const auto again = Pay(user_, {{"subscription_id", sid_}, {"payment_method", "wechat"}});
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(Body(again)["error"]["message"], "failed to create payment: pending payment already exists");

  // Its time is up: it no longer holds the subscription back.
  const auto first_id = first["payment_id"].get<std::uint64_t>();
  // Moves the expiry into the past in place of waiting half an hour. The status is left alone, so
  // the row still says pending.
  Exec("UPDATE payments SET expired_at = '2020-01-01 00:00:00' WHERE id = " + std::to_string(first_id));
  const json second = Order(sid_);
  EXPECT_NE(second["order_no"], first["order_no"]);
  // The statement above did not touch the status, so it was opening the second order that marked
  // the first as expired.
  EXPECT_EQ(PaymentColumn("payment_status", first_id), "expired");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM payments WHERE payment_status = 'pending'"), 1);

  // Paid too late: an expired order is not settled.
  const auto late = Callback(Report(first));
  // The signature, amount and currency are all right, so the refusal comes from the order's state.
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(Status(sid_), "inactive");
}

TEST_F(PaymentsAPITest, RacingOrdersLeaveOnePending) {
  std::vector<std::thread> clients;
  // Sized before the threads start, so each one writes its own element and the vector never moves
  // under them.
  std::vector<int> statuses(8);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // i is captured by value because the loop changes it while earlier threads may still be
    // running.
    clients.emplace_back([&, i] { statuses[i] = Pay(user_, {{"subscription_id", sid_}}).status; });
  }
  // All threads must have finished before their statuses are read.
  for (auto& t : clients) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 500), 7);
  // Counts rows of every status, so the seven refused requests may not leave even a failed or
  // expired payment.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM payments"), 1);
}

TEST_F(PaymentsAPITest, SuccessCallbackActivatesOnce) {
  const json order = Order(sid_);
  const auto id = order["payment_id"].get<std::uint64_t>();
  EXPECT_EQ(Callback(Report(order)).body, Ok("callback processed successfully"));
  EXPECT_EQ(PaymentColumn("payment_status", id), "paid");
  EXPECT_EQ(PaymentColumn("transaction_id", id), "tx-" + order["order_no"].get<std::string>());
  EXPECT_NE(PaymentColumn("paid_at", id), "NULL");
  // Compared again after the repeated callback, where a version that had moved would give away a
  // second write.
  EXPECT_EQ(PaymentColumn("version", id), "1");
  EXPECT_EQ(Status(sid_), "active");
  // Take also empties the list, so the next Take shows just what the repeated callback sent.
  EXPECT_EQ(notifier_->Take(), std::vector<std::string>{"activation " + sid_});

  // The gateway repeats itself: answered alike, nothing changes.
  EXPECT_EQ(Callback(Report(order)).body, Ok("callback processed successfully"));
  EXPECT_EQ(PaymentColumn("version", id), "1");
  EXPECT_TRUE(notifier_->Take().empty());
  // Counted before the next callback, so the entry belongs to the repeated success.
  EXPECT_EQ(logs_.WithMessage("payment already processed").size(), 1u);
  // A failure reported after the payment changes nothing either.
  EXPECT_EQ(Callback(Report(order, "TRADE_CLOSED")).status, 200);
  EXPECT_EQ(PaymentColumn("payment_status", id), "paid");

  // The order is settled, so it is the active subscription and no longer a pending order that
  // refuses a new one.
  const auto paid = Pay(user_, {{"subscription_id", sid_}});
  EXPECT_EQ(Body(paid)["error"]["message"],
            "failed to create payment: subscription status invalid for payment: active");
}

// The payment notice through the composed server: the callback's success
// reaches, through the bot, each bound administrator who wants payment
// notices.
class PaymentNoticesTest : public WithAdminBot<PaymentsAPITest> {};

TEST_F(PaymentNoticesTest, AdministratorsWhoAskedHearOfAPayment) {
  StartBot();
  // Bound first, so a broadcast that wrongly included it would reach it
  // before the other.
  ASSERT_EQ(Register("quiet.admin@example.com", "Quiet Admin").status, 201);
  Exec("UPDATE users SET role = 'admin' WHERE email = 'quiet.admin@example.com'");
  // Signs in after the role is changed, so the session belongs to an account that is already an
  // administrator.
  const auto quiet = Login("quiet.admin@example.com");
  BindAdministrator(quiet, 701);
  // ASSERT, because the check at the end proves nothing unless the preference was really switched
  // off.
  ASSERT_EQ(As(quiet, "PATCH", "/admin/telegram/preferences", R"({"notify_payment_success":false})").status, 200);
  BindAdministrator(admin_, 700);

  const json order = Order(sid_);
  ASSERT_EQ(Callback(Report(order)).status, 200);
  // The notice reaches the chat apart from the callback's answer, so the test waits for it and
  // does not look just once.
  const auto notices = WaitForTexts(700, "💰 <b>支付成功</b>", 1);
  ASSERT_EQ(notices.size(), 1u);
  const std::string order_no = order["order_no"];
  // rfind with position 0 returns 0 only when the text starts with the given string. The payment
  // time at the end varies, so the comparison stops before it. The amount 1999 is shown as $19.99.
  EXPECT_EQ(notices[0].rfind("💰 <b>支付成功</b>\n\n金额：$19.99\n用户：<code>" + SIDOf(user_) +
                                 "</code>\n邮箱：user@example.com\n套餐：Plan pay\n支付方式：alipay\n交易号：tx-" +
                                 order_no + "\n支付时间：",
                             0),
            0u)
      << notices[0];
  // The administrator who turned payment notices off was left out.
  for (const auto& text : SentTo(701)) EXPECT_EQ(text.find("💰 <b>支付成功</b>"), std::string::npos) << text;
}

TEST_F(PaymentsAPITest, FailedCallback) {
  const json order = Order(sid_);
  const auto id = order["payment_id"].get<std::uint64_t>();
  // A report of failure is still a callback handled well, so the gateway gets the success answer.
  EXPECT_EQ(Callback(Report(order, "TRADE_CLOSED")).body, Ok("callback processed successfully"));
  EXPECT_EQ(PaymentColumn("payment_status", id), "failed");
  // Parsed before comparing, so spacing in the stored text does not matter, but an extra key
  // would.
  EXPECT_EQ(json::parse(PaymentColumn("metadata", id)), (json{{"failure_reason", "TRADE_CLOSED"}}));
  EXPECT_EQ(Status(sid_), "inactive");

  // Unlike a repeated success, a repeated failure is refused, because failed is a final status.
  const auto again = Callback(Report(order, "TRADE_CLOSED"));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Body(again)["error"]["message"],
            "failed to process callback: failed to mark payment as failed: cannot mark payment as failed with final "
            "status failed");
  EXPECT_EQ(Callback(Report(order)).status, 400) << "a failed order is not paid later";
  EXPECT_EQ(Status(sid_), "inactive");
  EXPECT_TRUE(notifier_->Take().empty());
  // Order itself expects status 200, so the call is the check.
  Order(sid_);  // a failed order holds nothing back
}

TEST_F(PaymentsAPITest, PaidAmountMustMatchTheOrder) {
  const json order = Order(sid_);
  const auto id = order["payment_id"].get<std::uint64_t>();
  struct Case {
    std::int64_t amount;
    std::string currency;
  };
  // Too little, the right figure in the wrong currency, and ten times too much: overpaying is
  // refused as well.
  for (const auto& c : std::vector<Case>{{1, "USD"}, {1999, "EUR"}, {19990, "USD"}}) {
    SCOPED_TRACE(std::to_string(c.amount) + " " + c.currency);
    const auto r = Callback(Report(order, "TRADE_SUCCESS", c.amount, c.currency));
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(Body(r)["error"]["message"].get<std::string>().starts_with(
        "failed to process callback: payment amount mismatch"))
        << r.body;
  }
  // A mismatch leaves the order pending, which is why the correct report at the end can still
  // settle it.
  EXPECT_EQ(PaymentColumn("payment_status", id), "pending");
  EXPECT_EQ(Status(sid_), "inactive");
  const auto logged = logs_.WithMessage("payment amount mismatch");
  ASSERT_EQ(logged.size(), 3u);
  // Amounts are logged in whole units with two decimals: 1999 becomes 19.99, and the 1 of the
  // first case 0.01.
  EXPECT_EQ(logged[0]["expected"], "19.99 USD");
  EXPECT_EQ(logged[0]["received"], "0.01 USD");

  // This report also uses "success" where the others say TRADE_SUCCESS, and both settle an order.
  EXPECT_EQ(Callback(Report(order, "success", 1999, "usd")).status, 200) << "currency codes in either case";
  EXPECT_EQ(Status(sid_), "active");
}

// A fault of the store: the client reads the steps that failed but never
// the driver's words, and the gateway is told to send the callback again.
TEST_F(PaymentsAPITest, AStoreFaultIsAnsweredWithoutTheDriversWordsAndTheCallbackIsRetried) {
  // The order and the second subscription are made while the table is still there.
  const json order = Order(sid_);
  const std::string other = Subscribe(user_);
  // Statements that name payments now fail in the database, while the rows are kept for the
  // renaming back.
  RawExec(store_->DB(), "RENAME TABLE payments TO payments_away");

  const auto created = Pay(user_, {{"subscription_id", other}});
  EXPECT_EQ(created.body, Refusal("failed to create payment: failed to save payment: failed to create payment"));
  EXPECT_EQ(created.status, 500);
  // The report is signed and correct, so the missing table is its only obstacle. The answer is
  // 500, where reports refused on their content get 400.
  const auto callback = Callback(Report(order));
  EXPECT_EQ(callback.body,
            Refusal("failed to process callback: payment not found: failed to get payment by gateway_order_no"));
  EXPECT_EQ(callback.status, 500) << "the gateway sends it again";
  EXPECT_FALSE(logs_.WithMessage("payment order not found").empty()) << "the driver's words stay in the log";

  RawExec(store_->DB(), "RENAME TABLE payments_away TO payments");
  // The same report now finds the order still pending and settles it: the failed attempt used
  // nothing up.
  EXPECT_EQ(Callback(Report(order)).body, Ok("callback processed successfully"));
  EXPECT_EQ(Status(sid_), "active");
}

TEST_F(PaymentsAPITest, CallbacksTheGatewayDoesNotVouchFor) {
  const json order = Order(sid_);
  const auto id = order["payment_id"].get<std::uint64_t>();
  // A signature that is not empty is sent as given, so this one does not belong to the body.
  const auto forged = Callback(Report(order), std::string(64, '0'));
  EXPECT_EQ(forged.status, 400);
  EXPECT_EQ(Body(forged)["error"]["message"], "failed to process callback: invalid callback: signature mismatch");

  // Signed properly by Callback, so it passes the signature check and fails at the lookup. It has
  // no amount, which does not matter because no order is found to compare it with.
  const auto unknown = Callback(json{{"gateway_order_no", "GW-nothing"}, {"status", "TRADE_SUCCESS"}});
  EXPECT_EQ(unknown.body, Refusal("failed to process callback: payment not found: payment not found"));

  // Neither callback touched the real order.
  EXPECT_EQ(PaymentColumn("payment_status", id), "pending");
  EXPECT_EQ(Status(sid_), "inactive");
}

// The process as it runs: no gateway is connected, so no order is opened
// and no callback is believed.
class PaymentsWithoutGatewayTest : public PaymentsAPITest {
 protected:
  void Configure() override {
    // The base comes first, since it sets the gateway that the next line takes away. In the other
    // order the fake would be back in place.
    PaymentsAPITest::Configure();
    overrides_.PaymentGateway = nullptr;
  }
};

TEST_F(PaymentsWithoutGatewayTest, NothingIsOpenedOrBelieved) {
  const auto refused = Pay(user_, {{"subscription_id", sid_}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, Refusal("failed to create payment: payment gateway is not configured"));
  // Callback signs this as usual, but without a gateway there is nothing to check the signature,
  // so it is refused before any order is looked up.
  const auto unverified =
      Callback(json{{"gateway_order_no", "GW-any"}, {"transaction_id", "tx"}, {"status", "TRADE_SUCCESS"}});
  EXPECT_EQ(unverified.body,
            Refusal("failed to process callback: invalid callback: payment gateway is not configured"));
  EXPECT_EQ(Status(sid_), "inactive");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM payments"), 0);
}

}  // namespace
}  // namespace tavok::testing
