/*
 * Carries the two payment requests to the payment use cases and turns what comes back into JSON
 * answers. Both methods run inside Respond and report a failure by throwing an application error
 * out of the lambda. Creating a payment reads the user from the context, binds the body through a
 * schema and builds a command from it, while the callback is handed on as it arrived. When a use
 * case throws, the log gets the whole exception and the client gets only the words ClientFailureOf
 * picks.
 */
#include "internal/interfaces/http/handlers/payment_handler.hpp"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/application/payment/usecases/payment_use_cases.hpp"
#include "internal/interfaces/http/binding.hpp"
#include "internal/interfaces/http/handlers/subscription_handler.hpp"
#include "internal/interfaces/http/middleware/context_keys.hpp"
#include "internal/interfaces/http/response.hpp"
#include "internal/shared/db/db_error.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/utils/time_format.hpp"
#include "internal/shared/utils/validator.hpp"

namespace tavok::interfaces::http::handlers {

namespace {

namespace payment_app = application::payment;
namespace errors = shared::errors;
using errors::ErrorType;
using nlohmann::ordered_json;
using shared::utils::Schema;

// The schema only asks that subscription_id be present; CreatePayment decides whether its JSON
// kind and value are acceptable, since one field takes both a string and a number.
struct CreatePaymentRequest {
  // "sub_..." as every answer shows it, or the internal number.
  std::optional<nlohmann::json> SubscriptionID;
  std::string BillingCycle;
  std::string PaymentMethod;
  std::optional<std::string> ReturnURL;
  static const Schema<CreatePaymentRequest>& GetSchema() {
    using R = CreatePaymentRequest;
    // Built on the first call and kept for the life of the process, so the reference handed out
    // stays valid.
    static const Schema<R> schema =
        Schema<R>("CreatePaymentRequest")
            .Field("subscription_id", "SubscriptionID", &R::SubscriptionID, "required")
            .Field("billing_cycle", "BillingCycle", &R::BillingCycle, kBillingCycleRule)
            .Field("payment_method", "PaymentMethod", &R::PaymentMethod, "required,oneof=alipay wechat stripe")
            .Field("return_url", "ReturnURL", &R::ReturnURL, "");
    return schema;
  }
};

errors::AppError InvalidRequest(const std::string& why) {
  return errors::NewUntypedError(ErrorType::Validation, "invalid request: " + why);
}

// What a client may read of a failure: the words of each step, down to the
// first failure that is not the system's own (a driver's or a library's
// text, which may carry stored values); an application error gives its
// message without the kind.
struct ClientFailure {
  std::string Text;
  bool StoreFault = false;  // the database failed underneath
};

// Walks from the outermost wrapper to the cause, joining the words of each step with ": ". The
// words gathered so far are kept when the walk stops, whatever stopped it.
ClientFailure ClientFailureOf(const std::exception_ptr& failure) {
  ClientFailure out;
  const auto append = [&](const std::string& words) {
    if (words.empty()) return;
    out.Text += (out.Text.empty() ? "" : ": ") + words;
  };
  std::exception_ptr at = failure;
  // The bound stops the walk after 65 links, so a very long chain gives a cut text instead of a
  // long loop.
  for (int depth = 0; at && depth <= 64; ++depth) {
    try {
      std::rethrow_exception(at);
    } catch (const shared::db::DatabaseError&) {
      // The database's own text is left out; only the flag tells HandleCallback that the store was
      // at fault.
      out.StoreFault = true;
      return out;
    } catch (const errors::WrappedError& e) {
      const std::string text = e.what();
      const std::string cause = ": " + errors::Message(e.Cause());
      // A wrapper's text may already end with its cause, which the next round adds by itself. For
      // "save: refused" over "refused", the last 9 of 13 characters go and "save" remains. Text
      // that does not end that way is kept whole.
      append(e.Cause() && text.ends_with(cause) ? text.substr(0, text.size() - cause.size()) : text);
      // A null cause ends the loop through its condition.
      at = e.Cause();
      continue;
    } catch (const errors::AppError& e) {
      append(e.Message());
      return out;
    } catch (const errors::Error& e) {
      append(e.what());
      return out;
    } catch (...) {
      // An exception of any other kind adds no words, so the answer may consist of the caller's
      // prefix alone.
      return out;
    }
  }
  return out;
}
}  // namespace

PaymentHandler::PaymentHandler(std::shared_ptr<payment_app::CreatePaymentUseCase> create,
                               std::shared_ptr<payment_app::HandlePaymentCallbackUseCase> callback,
                               shared::logger::LoggerPtr log)
    : create_(std::move(create)),
      callback_(std::move(callback)),
      log_(shared::logger::Required(std::move(log), "PaymentHandler")) {}

// The user is settled before the body is read, so a caller without one gets the unauthorized error
// whatever the body holds.
void PaymentHandler::CreatePayment(Context& c) const {
  Respond(c, [&] {
    const auto user_id = middleware::GetUserID(c);
    if (!user_id) throw errors::NewUntypedError(ErrorType::Unauthorized, "user not authenticated");

    CreatePaymentRequest req;
    payment_app::CreatePaymentCommand cmd;
    if (auto err = BindJSON(c, req)) {
      log_->Error("failed to bind request", "error", *err);
      throw InvalidRequest(*err);
    }
    // Relies on the schema's "required" rule having turned away a body without the field; the
    // optional is not tested again here.
    const nlohmann::json& id = *req.SubscriptionID;
    // The JSON parser stores only non-negative integers as unsigned, so -3 and 5.0 fall through to
    // the refusal, as does 0. A string needs something after the prefix: "sub_" has 4 characters
    // and is refused, "sub_a" has 5 and passes.
    if (id.is_number_unsigned() && id.get<std::uint64_t>() != 0) {
      cmd.SubscriptionID = id.get<std::uint64_t>();
    } else if (id.is_string() && id.get<std::string>().size() > 4 && id.get<std::string>().rfind("sub_", 0) == 0) {
      cmd.SubscriptionSID = id.get<std::string>();
    } else {
      log_->Error("failed to bind request", "error", "invalid subscription_id");
      throw InvalidRequest("subscription_id must be a subscription ID (sub_...) or a positive number");
    }
    cmd.UserID = *user_id;
    cmd.BillingCycle = req.BillingCycle;
    cmd.PaymentMethod = req.PaymentMethod;
    cmd.ReturnURL = req.ReturnURL.value_or("");

    payment_app::CreatePaymentResult result;
    try {
      result = create_->Execute(c.Ctx(), cmd);
    } catch (...) {
      const auto failure = std::current_exception();
      log_->Error("failed to create payment", "error", failure, "user_id", *user_id);
      // Someone else's subscription, or none, is the client's mistake; every
      // other failure is answered 500.
      const auto app_error = errors::GetAppError(failure);
      // A validation error from the use case becomes Internal too, though its message still goes
      // into the text below.
      const ErrorType type =
          app_error && (app_error->Type() == ErrorType::Forbidden || app_error->Type() == ErrorType::NotFound)
              ? app_error->Type()
              : ErrorType::Internal;
      throw errors::NewUntypedError(type, "failed to create payment: " + ClientFailureOf(failure).Text);
    }
    const auto& payment = *result.Payment;
    ordered_json data;
    data["payment_id"] = payment.ID();
    data["order_no"] = payment.OrderNo();
    data["payment_url"] = result.PaymentURL;
    // The key is left out when there is no code, so clients must test for its presence.
    if (!result.QRCode.empty()) data["qr_code"] = result.QRCode;
    data["expired_at"] = shared::utils::FormatRFC3339Seconds(payment.ExpiredAt());
    SuccessResponse(c, data, "payment created successfully");
  });
}

void PaymentHandler::HandleCallback(Context& c) const {
  Respond(c, [&] {
    const Request& r = c.Req();
    payment_app::CallbackRequest request;
    // Nothing is parsed or checked on the way. Headers are appended as pairs, so a repeated name
    // keeps each of its values in the order received.
    request.Method = r.method;
    request.Path = r.path;
    request.RawQuery = r.raw_query;
    for (const auto& h : r.headers) request.Headers.emplace_back(h.name, h.value);
    request.Body = r.body;
    try {
      callback_->Execute(c.Ctx(), request);
    } catch (...) {
      const auto failure = std::current_exception();
      log_->Error("failed to handle payment callback", "error", failure);
      // A fault of the store is not the callback's: 500 makes the gateway
      // send it again.
      const ClientFailure answer = ClientFailureOf(failure);
      throw errors::NewUntypedError(answer.StoreFault ? ErrorType::Internal : ErrorType::Validation,
                                    "failed to process callback: " + answer.Text);
    }
    SuccessResponse(c, nullptr, "callback processed successfully");
  });
}

}  // namespace tavok::interfaces::http::handlers
