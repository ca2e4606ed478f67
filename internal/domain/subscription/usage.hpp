#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/utils/instant.hpp"

namespace tavok::domain::subscription {

// How much time one statistics row covers: a business day or a business
// month. Anything else ("hourly" included) is not a valid granularity.
class Granularity {
 public:
  Granularity() = default;
  explicit Granularity(std::string value) : value_(std::move(value)) {}
  static Granularity Daily() { return Granularity("daily"); }
  static Granularity Monthly() { return Granularity("monthly"); }

  bool IsValid() const { return value_ == "daily" || value_ == "monthly"; }
  const std::string& String() const { return value_; }
  bool operator==(const Granularity&) const = default;

 private:
  std::string value_;
};

// The stored fields of a statistics row or a raw usage record.
struct UsageFields {
  std::uint64_t ID = 0;
  std::string SID;
  std::string ResourceType;
  std::uint64_t ResourceID = 0;
  std::optional<std::uint64_t> SubscriptionID;
  std::uint64_t Upload = 0;
  std::uint64_t Download = 0;
  std::uint64_t Total = 0;
  ::tavok::shared::Instant Period{};
  ::tavok::shared::Instant CreatedAt{};
  ::tavok::shared::Instant UpdatedAt{};
};

// The bytes of one subscription on one resource (a node or a forward rule)
// over one business day or month; Period is the UTC instant the day or month
// begins. Total = Upload + Download is kept by every change and checked by
// Validate; a row loaded from storage is taken as it stands.
class SubscriptionUsageStats {
 public:
  std::uint64_t ID() const { return f_.ID; }
  const std::string& SID() const { return f_.SID; }
  const std::string& ResourceType() const { return f_.ResourceType; }
  std::uint64_t ResourceID() const { return f_.ResourceID; }
  std::optional<std::uint64_t> SubscriptionID() const { return f_.SubscriptionID; }
  std::uint64_t Upload() const { return f_.Upload; }
  std::uint64_t Download() const { return f_.Download; }
  std::uint64_t Total() const { return f_.Total; }
  const subscription::Granularity& Granularity() const { return granularity_; }
  ::tavok::shared::Instant Period() const { return f_.Period; }
  ::tavok::shared::Instant CreatedAt() const { return f_.CreatedAt; }
  ::tavok::shared::Instant UpdatedAt() const { return f_.UpdatedAt; }
  const UsageFields& Fields() const { return f_; }

  void SetSID(std::string sid) { f_.SID = std::move(sid); }
  void SetID(std::uint64_t id);
  // Adds both counters; 0 and 0 changes nothing, not even the update time.
  void Accumulate(std::uint64_t upload, std::uint64_t download);
  void SetUsage(std::uint64_t upload, std::uint64_t download);
  std::uint64_t TotalTraffic() const { return f_.Total; }
  bool IsEmpty() const { return f_.Upload == 0 && f_.Download == 0; }
  void Validate() const;

 private:
  friend std::unique_ptr<SubscriptionUsageStats> NewSubscriptionUsageStats(std::string_view, std::uint64_t,
                                                                           std::optional<std::uint64_t>,
                                                                           const subscription::Granularity&,
                                                                           ::tavok::shared::Instant);
  friend std::unique_ptr<SubscriptionUsageStats> ReconstructSubscriptionUsageStats(const UsageFields&,
                                                                                   const subscription::Granularity&);
  UsageFields f_;
  subscription::Granularity granularity_;
};

// Throws "resource type is required", "resource ID is required",
// "invalid granularity: <g>" or "failed to generate SID: ...", in that order.
std::unique_ptr<SubscriptionUsageStats> NewSubscriptionUsageStats(std::string_view resource_type,
                                                                  std::uint64_t resource_id,
                                                                  std::optional<std::uint64_t> subscription_id,
                                                                  const Granularity& granularity,
                                                                  ::tavok::shared::Instant period);
std::unique_ptr<SubscriptionUsageStats> ReconstructSubscriptionUsageStats(const UsageFields& fields,
                                                                          const Granularity& granularity);

// A raw usage record of a resource for an instant. Nothing in the running
// system writes one; the daily clean-up prunes the table.
class SubscriptionUsage {
 public:
  std::uint64_t ID() const { return f_.ID; }
  const std::string& SID() const { return f_.SID; }
  const std::string& ResourceType() const { return f_.ResourceType; }
  std::uint64_t ResourceID() const { return f_.ResourceID; }
  std::optional<std::uint64_t> SubscriptionID() const { return f_.SubscriptionID; }
  std::uint64_t Upload() const { return f_.Upload; }
  std::uint64_t Download() const { return f_.Download; }
  std::uint64_t Total() const { return f_.Total; }
  ::tavok::shared::Instant Period() const { return f_.Period; }
  ::tavok::shared::Instant CreatedAt() const { return f_.CreatedAt; }
  ::tavok::shared::Instant UpdatedAt() const { return f_.UpdatedAt; }
  const UsageFields& Fields() const { return f_; }

  void SetSID(std::string sid) { f_.SID = std::move(sid); }
  void SetID(std::uint64_t id);
  void Accumulate(std::uint64_t upload, std::uint64_t download);
  void Reset();
  std::uint64_t TotalTraffic() const { return f_.Total; }
  bool IsEmpty() const { return f_.Upload == 0 && f_.Download == 0; }
  double UploadRatio() const;
  double DownloadRatio() const;
  void Validate() const;

 private:
  friend std::unique_ptr<SubscriptionUsage> ReconstructSubscriptionUsage(const UsageFields&);
  UsageFields f_;
};

std::unique_ptr<SubscriptionUsage> ReconstructSubscriptionUsage(const UsageFields& fields);

// Result records of the usage stores.
struct UsageSummary {
  std::string ResourceType;
  std::uint64_t ResourceID = 0;
  std::uint64_t Upload = 0;
  std::uint64_t Download = 0;
  std::uint64_t Total = 0;
  ::tavok::shared::Instant From{};
  ::tavok::shared::Instant To{};
};

struct SubscriptionUsageSummary {
  std::uint64_t SubscriptionID = 0;
  std::uint64_t Upload = 0;
  std::uint64_t Download = 0;
  std::uint64_t Total = 0;
};

// The traffic of one user's live subscriptions.
struct UserUsageSummary {
  std::uint64_t UserID = 0;
  std::uint64_t Upload = 0;
  std::uint64_t Download = 0;
  std::uint64_t Total = 0;
};

struct ResourceUsageSummary {
  std::string ResourceType;
  std::uint64_t ResourceID = 0;
  std::uint64_t Upload = 0;
  std::uint64_t Download = 0;
  std::uint64_t Total = 0;
};

struct UsageTrendPoint {
  ::tavok::shared::Instant Period{};
  std::uint64_t Upload = 0;
  std::uint64_t Download = 0;
  std::uint64_t Total = 0;
};

struct UsageBytes {
  std::uint64_t Upload = 0;
  std::uint64_t Download = 0;
  std::uint64_t Total = 0;
};

// What a period's use counted already at the instant a usage reset or a
// renewal set its start to, for one resource type ("node", "forward_rule",
// or "" for every type): the traffic reported earlier in the start's
// business hour, with the node traffic staged then (Hour), and that with
// the earlier hours of the start's business day (Day). The use reads the
// start's hour from its bucket while the start's day is in the bucket
// window (Hour is taken off), then the whole day from its daily row (Day
// is), so the period counts only what was reported after its start.
struct PeriodUsageBase {
  std::string ResourceType;
  UsageBytes Hour;
  UsageBytes Day;
};

}  // namespace tavok::domain::subscription
