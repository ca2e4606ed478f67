#pragma once

// A payment gateway that opens orders in memory and vouches for callbacks
// signed with its secret: X-Signature = HMAC-SHA256 (hex) of the body, a JSON
// object {gateway_order_no, transaction_id, amount, currency, status}. The
// tests post the callbacks to the server's socket as the gateway would.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/application/payment/usecases/ports.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/crypto.hpp"
#include "internal/shared/utils/strings.hpp"

namespace tavok::testing {

class FakePaymentGateway : public application::payment::PaymentGateway {
 public:
  static constexpr const char* kSecret = "fake-gateway-secret";

  application::payment::CreatePaymentResponse CreatePayment(
      const shared::Context&, const application::payment::CreatePaymentRequest& request) override {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (refuse_) throw shared::errors::Error("gateway refused the order");
    return {"GW-" + request.OrderNo, "https://pay.example.test/checkout/" + request.OrderNo, "qr:" + request.OrderNo};
  }

  application::payment::CallbackData VerifyCallback(const application::payment::CallbackRequest& request) override {
    std::string signature;
    for (const auto& [name, value] : request.Headers) {
      if (shared::utils::EqualFoldASCII(name, "X-Signature")) signature = value;
    }
    if (signature != shared::utils::HMACSHA256Hex(kSecret, request.Body)) {
      throw shared::errors::Error("signature mismatch");
    }
    const auto body = nlohmann::json::parse(request.Body);
    application::payment::CallbackData data;
    data.GatewayOrderNo = body.at("gateway_order_no");
    data.TransactionID = body.value("transaction_id", "");
    data.Amount = body.value("amount", 0);
    data.Currency = body.value("currency", "");
    data.Status = body.at("status");
    return data;
  }

  // The X-Signature of a callback body.
  static std::string Sign(const std::string& body) { return shared::utils::HMACSHA256Hex(kSecret, body); }

  std::vector<application::payment::CreatePaymentRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void Refuse(bool refuse) {
    std::lock_guard lock(mu_);
    refuse_ = refuse;
  }

 private:
  std::mutex mu_;
  std::vector<application::payment::CreatePaymentRequest> requests_;
  bool refuse_ = false;
};

}  // namespace tavok::testing
