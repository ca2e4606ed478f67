#pragma once

#include <memory>

#include "internal/interfaces/http/request_context.hpp"
#include "internal/shared/logger/logger.hpp"

namespace tavok::application::payment {
class CreatePaymentUseCase;
class HandlePaymentCallbackUseCase;
}  // namespace tavok::application::payment

namespace tavok::interfaces::http::handlers {

// POST /payments (a signed-in user pays for one of their subscriptions) and
// POST /payments/callback (the gateway reports the outcome; open, the
// gateway vouches for it).
class PaymentHandler {
 public:
  PaymentHandler(std::shared_ptr<application::payment::CreatePaymentUseCase> create,
                 std::shared_ptr<application::payment::HandlePaymentCallbackUseCase> callback,
                 shared::logger::LoggerPtr log);

  // Body: subscription_id ("sub_..." or the internal number), billing_cycle,
  // payment_method, return_url (optional). 200 with payment_id, order_no,
  // payment_url, qr_code (when not empty) and expired_at.
  void CreatePayment(Context& c) const;
  void HandleCallback(Context& c) const;

 private:
  std::shared_ptr<application::payment::CreatePaymentUseCase> create_;
  std::shared_ptr<application::payment::HandlePaymentCallbackUseCase> callback_;
  shared::logger::LoggerPtr log_;
};

}  // namespace tavok::interfaces::http::handlers
