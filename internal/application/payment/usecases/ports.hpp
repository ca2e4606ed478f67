#pragma once

// What the payment use cases need from outside: the payment gateway, and the
// optional administrator notice of a payment with the look-ups that fill it.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/shared/context/context.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::application::payment {

// What the gateway is asked to open a payment page for.
struct CreatePaymentRequest {
  std::string OrderNo;
  std::int64_t Amount = 0;  // smallest currency unit
  std::string Currency;
  std::string Subject;  // "Subscription - <plan name>"
  std::string Body;     // "Purchase <plan name> subscription"
  std::string ReturnURL;
  std::string NotifyURL;
};

struct CreatePaymentResponse {
  std::string GatewayOrderNo;
  std::string PaymentURL;
  std::string QRCode;
};

// An HTTP request that claims to come from the gateway, as received.
struct CallbackRequest {
  std::string Method;
  std::string Path;
  std::string RawQuery;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

// A callback the gateway vouched for. Status "TRADE_SUCCESS" or "success"
// means paid; anything else, failed.
struct CallbackData {
  std::string GatewayOrderNo;
  std::string TransactionID;
  std::int64_t Amount = 0;
  std::string Currency;
  std::string Status;
  ::tavok::shared::Instant PaidAt{};
  std::map<std::string, std::string> RawData;
};

class PaymentGateway {
 public:
  virtual ~PaymentGateway() = default;
  virtual CreatePaymentResponse CreatePayment(const ::tavok::shared::Context& ctx,
                                              const CreatePaymentRequest& request) = 0;
  // Authenticates the request as the gateway's and decodes it; throws when
  // it is not.
  virtual CallbackData VerifyCallback(const CallbackRequest& request) = 0;
};

struct AdminPaymentCommand {
  std::uint64_t PaymentID = 0;
  std::string PaymentSID;  // the order number
  std::uint64_t UserID = 0;
  std::string UserSID;
  std::string UserEmail;
  std::uint64_t SubscriptionID = 0;
  std::string PlanName;
  double Amount = 0;  // in whole units
  std::string Currency;
  std::string PaymentMethod;
  std::string TransactionID;
  ::tavok::shared::Instant PaidAt{};
};

class AdminPaymentNotifier {
 public:
  virtual ~AdminPaymentNotifier() = default;
  virtual void NotifyPaymentSuccess(const ::tavok::shared::Context& ctx, const AdminPaymentCommand& cmd) = 0;
};

class PaymentUserInfoProvider {
 public:
  virtual ~PaymentUserInfoProvider() = default;
  // The user's public id and e-mail.
  virtual std::pair<std::string, std::string> GetUserSIDAndEmail(const ::tavok::shared::Context& ctx,
                                                                 std::uint64_t user_id) = 0;
};

class PaymentPlanInfoProvider {
 public:
  virtual ~PaymentPlanInfoProvider() = default;
  virtual std::string GetPlanName(const ::tavok::shared::Context& ctx, std::uint64_t subscription_id) = 0;
};

}  // namespace tavok::application::payment
