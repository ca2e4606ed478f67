/*
 * Builds, changes and checks the two kinds of traffic record, statistics rows with a granularity
 * and raw usage records without one. Both keep their data in a UsageFields, so the helpers below
 * work on that struct and hold the shared rules once. A statistics row starts either from scratch
 * with a fresh SID and zero counters, or from stored fields that already carry an ID and SID; a
 * raw record is only rebuilt here. Changes recompute the total and stamp the update time, while
 * Validate is a separate call that throws on the first broken rule.
 */
#include "internal/domain/subscription/usage.hpp"

#include "internal/domain/subscription/stamp.hpp"
#include "internal/shared/errors/app_error.hpp"
#include "internal/shared/id/id.hpp"
#include "internal/shared/utils/echo.hpp"
#include "internal/shared/utils/safe_int.hpp"

namespace tavok::domain::subscription {
namespace {

using ::tavok::shared::errors::Error;

void CheckResource(std::string_view resource_type, std::uint64_t resource_id) {
  if (resource_type.empty()) throw Error("resource type is required");
  if (resource_id == 0) throw Error("resource ID is required");
}

// A default-constructed Granularity holds an empty string, so it is refused here too.
void CheckGranularity(const Granularity& granularity) {
  if (!granularity.IsValid()) throw Error("invalid granularity: " + ::tavok::shared::utils::Echo(granularity.String()));
}

// Compares with the same saturating sum the setters use, so a row whose counters reached the
// 64-bit limit still passes.
void CheckTotal(const UsageFields& f) {
  if (f.Total != ::tavok::shared::utils::SaturatingAddUnsigned(f.Upload, f.Download))
    throw Error("total traffic must equal upload + download");
}

// With 100 up and 50 down, adding 10 and 5 gives 110, 55 and a total of 165.
void Add(UsageFields& f, std::uint64_t upload, std::uint64_t download) {
  if (upload == 0 && download == 0) return;
  f.Upload = ::tavok::shared::utils::SaturatingAddUnsigned(f.Upload, upload);
  f.Download = ::tavok::shared::utils::SaturatingAddUnsigned(f.Download, download);
  // Recomputed from the two counters instead of increased, so a loaded row whose total disagreed
  // with them is brought into line by its first non-zero addition.
  f.Total = ::tavok::shared::utils::SaturatingAddUnsigned(f.Upload, f.Download);
  f.UpdatedAt = StampNow();
}

// Zero means no ID yet. The already-set test comes first, so a record with an ID refuses every
// further call, even one repeating the same value.
void SetIDOnce(UsageFields& f, std::uint64_t id, std::string_view what) {
  if (f.ID != 0) throw Error(std::string(what) + " ID is already set");
  if (id == 0) throw Error(std::string(what) + " ID cannot be zero");
  f.ID = id;
}

}  // namespace

void SubscriptionUsageStats::SetID(std::uint64_t id) { SetIDOnce(f_, id, "subscription usage stats"); }

void SubscriptionUsageStats::Accumulate(std::uint64_t upload, std::uint64_t download) { Add(f_, upload, download); }

// Replaces the counters instead of adding to them, and unlike Accumulate stamps the update time
// even for 0 and 0.
void SubscriptionUsageStats::SetUsage(std::uint64_t upload, std::uint64_t download) {
  f_.Upload = upload;
  f_.Download = download;
  f_.Total = ::tavok::shared::utils::SaturatingAddUnsigned(upload, download);
  f_.UpdatedAt = StampNow();
}

// Leaves ID and SID unchecked, so a new row that has no ID yet can pass.
void SubscriptionUsageStats::Validate() const {
  CheckResource(f_.ResourceType, f_.ResourceID);
  CheckGranularity(granularity_);
  CheckTotal(f_);
}

std::unique_ptr<SubscriptionUsageStats> NewSubscriptionUsageStats(std::string_view resource_type,
                                                                  std::uint64_t resource_id,
                                                                  std::optional<std::uint64_t> subscription_id,
                                                                  const Granularity& granularity,
                                                                  ::tavok::shared::Instant period) {
  CheckResource(resource_type, resource_id);
  CheckGranularity(granularity);
  auto stats = std::unique_ptr<SubscriptionUsageStats>(new SubscriptionUsageStats());
  try {
    stats->f_.SID = ::tavok::shared::id::NewSubscriptionUsageStatsID();
  } catch (...) {
    ::tavok::shared::errors::Wrap("failed to generate SID");
  }
  stats->f_.ResourceType = std::string(resource_type);
  stats->f_.ResourceID = resource_id;
  // An ID of 0 is treated like a missing one, so a new row never stores 0 as its subscription.
  if (subscription_id && *subscription_id != 0) stats->f_.SubscriptionID = subscription_id;
  stats->f_.Period = period;
  // One clock reading serves both fields, so a new row has equal creation and update times.
  stats->f_.CreatedAt = stats->f_.UpdatedAt = StampNow();
  stats->granularity_ = granularity;
  return stats;
}

std::unique_ptr<SubscriptionUsageStats> ReconstructSubscriptionUsageStats(const UsageFields& fields,
                                                                          const Granularity& granularity) {
  if (fields.ID == 0) throw Error("subscription usage stats ID cannot be zero");
  if (fields.SID.empty()) throw Error("subscription usage stats SID is required");
  CheckResource(fields.ResourceType, fields.ResourceID);
  CheckGranularity(granularity);
  auto stats = std::unique_ptr<SubscriptionUsageStats>(new SubscriptionUsageStats());
  // Copies everything as stored, timestamps included; a caller that needs the total checked must
  // call Validate.
  stats->f_ = fields;
  stats->granularity_ = granularity;
  return stats;
}

void SubscriptionUsage::SetID(std::uint64_t id) { SetIDOnce(f_, id, "subscription usage"); }

void SubscriptionUsage::Accumulate(std::uint64_t upload, std::uint64_t download) { Add(f_, upload, download); }

// Identity, period and creation time stay; only the counters and update time change.
void SubscriptionUsage::Reset() {
  f_.Upload = f_.Download = f_.Total = 0;
  f_.UpdatedAt = StampNow();
}

// The zero test avoids 0/0, which would give NaN. With 30 up and 90 down the result is 0.25.
double SubscriptionUsage::UploadRatio() const {
  return f_.Total == 0 ? 0.0 : static_cast<double>(f_.Upload) / static_cast<double>(f_.Total);
}

double SubscriptionUsage::DownloadRatio() const {
  return f_.Total == 0 ? 0.0 : static_cast<double>(f_.Download) / static_cast<double>(f_.Total);
}

void SubscriptionUsage::Validate() const {
  CheckResource(f_.ResourceType, f_.ResourceID);
  CheckTotal(f_);
}

std::unique_ptr<SubscriptionUsage> ReconstructSubscriptionUsage(const UsageFields& fields) {
  if (fields.ID == 0) throw Error("subscription usage ID cannot be zero");
  if (fields.SID.empty()) throw Error("subscription usage SID is required");
  CheckResource(fields.ResourceType, fields.ResourceID);
  auto usage = std::unique_ptr<SubscriptionUsage>(new SubscriptionUsage());
  usage->f_ = fields;
  return usage;
}

}  // namespace tavok::domain::subscription
