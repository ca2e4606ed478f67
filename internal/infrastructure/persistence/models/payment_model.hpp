#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/db/columns.hpp"
#include "internal/shared/utils/instant.hpp"

namespace tavok::infrastructure::persistence::models {

// One row of the payments table.
struct PaymentModel {
  std::uint64_t ID = 0;
  std::string OrderNo;
  std::uint64_t SubscriptionID = 0;
  std::uint64_t UserID = 0;
  std::int64_t Amount = 0;
  std::string Currency;
  std::string PaymentMethod;
  std::string PaymentStatus;
  std::optional<std::string> GatewayOrderNo;
  std::optional<std::string> TransactionID;
  std::optional<std::string> PaymentURL;
  std::optional<std::string> QRCode;
  std::optional<shared::Instant> PaidAt;
  shared::Instant ExpiredAt{};
  std::optional<std::string> Metadata;  // NULL for an empty map
  std::int64_t Version = 0;
  shared::Instant CreatedAt{};
  shared::Instant UpdatedAt{};

  static std::string_view TableName() { return "payments"; }
};

// The update writes status, transaction id, paid time, metadata, version,
// update time and the gateway's order number, page and QR code.
const shared::db::Columns<PaymentModel>& PaymentColumns();

}  // namespace tavok::infrastructure::persistence::models
