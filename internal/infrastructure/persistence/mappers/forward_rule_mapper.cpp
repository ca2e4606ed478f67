/*
 * Turns a ForwardRule into its table row and back. Writing copies the rule's getters field by
 * field, with forward_json encoding the list and map columns and the multiplier rendered as
 * decimal text. Reading checks protocol, status and rule type, decodes the text columns into a
 * ForwardRuleRecord and hands that to ReconstructForwardRule, so a rule comes back only when each
 * step has succeeded. Failures leave as exceptions, and the batch form puts the row's ID in front
 * of them.
 */
#include "internal/infrastructure/persistence/mappers/forward_rule_mapper.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "internal/infrastructure/persistence/mappers/forward_json.hpp"
#include "internal/infrastructure/persistence/mappers/map_rows.hpp"
#include "internal/shared/errors/app_error.hpp"

namespace tavok::infrastructure::persistence::mappers {

namespace errors = ::tavok::shared::errors;
namespace forward = ::tavok::domain::forward;
namespace forward_vo = ::tavok::domain::forward::valueobjects;
using models::ForwardRuleModel;

namespace {

// Serves as the width of the kept fraction, as the index of the first dropped digit and as the
// offset that places the point again.
constexpr std::size_t kMultiplierPlaces = 4;

// The multiplier as DECIMAL text with the column's four places: the
// shortest decimal form that reads back as the same double (what the
// client sent), rounded half up, so 0.33335 is stored as 0.3334 on every
// server.
std::optional<std::string> MultiplierText(const std::optional<double>& m) {
  if (!m) return std::nullopt;
  // Fixed notation has no exponent: the largest double takes 309 digits and a tiny one over 320
  // places after the point, so a usual small number buffer would not do.
  char buf[512];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *m, std::chars_format::fixed);
  if (ec != std::errc()) throw errors::Error("failed to format traffic multiplier");
  std::string text(buf, end);
  // The sign is set aside so that the carry below meets digits only. Rounding therefore goes by
  // magnitude: -0.33335 becomes -0.3334.
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.erase(0, 1);
  const std::size_t dot = text.find('.');
  std::string digits = text.substr(0, dot);
  // A whole number such as 2 prints without a point; its fraction starts empty and is padded to
  // "0000" below.
  std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  // Must be read before the resize, which cuts this digit off.
  const bool round_up = fraction.size() > kMultiplierPlaces && fraction[kMultiplierPlaces] >= '5';
  fraction.resize(kMultiplierPlaces, '0');
  digits += fraction;
  // Adds one to the last kept place, carrying through whole and fraction digits together. 1.99996
  // gives "19999": the nines turn to 0, the 1 to 2, and the result is 2.0000.
  if (round_up) {
    std::size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    // Nothing but nines: 9.99996 goes from "99999" to "00000" and then "100000", which reads
    // 10.0000. The point is counted from the right afterwards because the text may have grown
    // here.
    if (i == 0) {
      digits.insert(digits.begin(), '1');
    } else {
      ++digits[i - 1];
    }
  }
  const std::size_t point = digits.size() - kMultiplierPlaces;
  return (negative ? "-" : "") + digits.substr(0, point) + "." + digits.substr(point);
}

// NULL and empty text mean no multiplier. Otherwise the whole text must be one finite number:
// "1.5x" fails on the leftover character, and "inf", which strtod accepts, fails on isfinite.
std::optional<double> ParseMultiplier(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  // strtod sets errno on a range error but does not clear it on success, so a value left by an
  // earlier call would make a good number fail.
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text->c_str(), &end);
  if (errno != 0 || end == text->c_str() || *end != '\0' || !std::isfinite(value)) {
    throw errors::Error("failed to parse traffic_multiplier: not a number: " + *text);
  }
  return value;
}

// Runs parse and puts context in front of the message of whatever it throws. Nothing is returned
// after the catch, so this relies on Wrap to throw.
template <typename T, typename F>
T Parsed(const char* context, F&& parse) {
  try {
    return parse();
  } catch (const std::exception&) {
    errors::Wrap(context);
  }
}

}  // namespace

ForwardRuleModel ForwardRuleMapperImpl::ToModel(const forward::ForwardRule& r) const {
  ForwardRuleModel m;
  m.ID = r.ID();
  m.SID = r.SID();
  m.AgentID = r.AgentID();
  m.UserID = r.UserID();
  m.SubscriptionID = r.SubscriptionID();
  m.RuleType = r.RuleType().String();
  // The rule's 0 and the column's NULL both mean no exit agent; value_or(0) in ToEntity is the way
  // back.
  if (r.ExitAgentID() != 0) m.ExitAgentID = r.ExitAgentID();
  m.ChainAgentIDs = forward_json::EncodeIDs(r.ChainAgentIDs());
  m.ChainPortConfig = forward_json::EncodePortMap(r.ChainPortConfig());
  m.GroupIDs = forward_json::EncodeIDs(r.GroupIDs());
  m.TunnelType = r.TunnelType().String();
  m.TunnelHops = r.TunnelHops();
  m.Name = r.Name();
  m.ListenPort = r.ListenPort();
  m.TargetAddress = r.TargetAddress();
  m.TargetPort = r.TargetPort();
  m.TargetNodeID = r.TargetNodeID();
  m.BindIP = r.BindIP();
  m.IPVersion = r.IPVersion().String();
  m.Protocol = r.Protocol().String();
  m.Status = r.Status().String();
  m.SwitchedOffWithSubscription = r.SwitchedOffWithSubscription();
  m.Remark = r.Remark();
  m.UploadBytes = r.GetRawUploadBytes();
  m.DownloadBytes = r.GetRawDownloadBytes();
  m.TrafficMultiplier = MultiplierText(r.GetTrafficMultiplier());
  m.SortOrder = r.SortOrder();
  m.CreatedAt = r.CreatedAt();
  m.UpdatedAt = r.UpdatedAt();
  return m;
}

forward::ForwardRule ForwardRuleMapperImpl::ToEntity(const ForwardRuleModel& m) const {
  // These checks come before the decoding, so a row with both an unknown protocol and broken JSON
  // is reported for its protocol.
  if (!forward_vo::ForwardProtocol(m.Protocol).IsValid()) throw errors::Error("invalid protocol: " + m.Protocol);
  if (!forward_vo::ForwardStatus(m.Status).IsValid()) throw errors::Error("invalid status: " + m.Status);
  if (!forward_vo::ForwardRuleType(m.RuleType).IsValid()) throw errors::Error("invalid rule type: " + m.RuleType);

  forward::ForwardRuleRecord r;
  r.ExitAgentID = m.ExitAgentID.value_or(0);
  r.ChainAgentIDs = Parsed<std::vector<std::uint64_t>>("failed to parse chain_agent_ids",
                                                       [&] { return forward_json::DecodeIDs(m.ChainAgentIDs); });
  // Needs no Parsed around it: DecodePortMap already names the column in its errors.
  r.ChainPortConfig = forward_json::DecodePortMap(m.ChainPortConfig);
  r.GroupIDs = Parsed<std::vector<std::uint64_t>>("failed to parse group_ids",
                                                  [&] { return forward_json::DecodeIDs(m.GroupIDs); });
  r.TrafficMultiplier = ParseMultiplier(m.TrafficMultiplier);
  r.ID = m.ID;
  r.SID = m.SID;
  r.AgentID = m.AgentID;
  r.UserID = m.UserID;
  r.SubscriptionID = m.SubscriptionID;
  r.RuleType = forward_vo::ForwardRuleType(m.RuleType);
  r.TunnelHops = m.TunnelHops;
  r.TunnelType = forward_vo::TunnelType(m.TunnelType);
  r.Name = m.Name;
  r.ListenPort = static_cast<std::uint16_t>(m.ListenPort);
  r.TargetAddress = m.TargetAddress;
  r.TargetPort = static_cast<std::uint16_t>(m.TargetPort);
  r.TargetNodeID = m.TargetNodeID;
  r.BindIP = m.BindIP;
  r.IPVersion = forward_vo::IPVersion(m.IPVersion);
  r.Protocol = forward_vo::ForwardProtocol(m.Protocol);
  r.Status = forward_vo::ForwardStatus(m.Status);
  r.SwitchedOffWithSubscription = m.SwitchedOffWithSubscription;
  r.Remark = m.Remark;
  r.UploadBytes = m.UploadBytes;
  r.DownloadBytes = m.DownloadBytes;
  r.SortOrder = m.SortOrder;
  r.CreatedAt = m.CreatedAt;
  r.UpdatedAt = m.UpdatedAt;
  // The record is given up by the move, so this has to stay its last use.
  return Parsed<forward::ForwardRule>("failed to reconstruct forward rule entity",
                                      [&] { return forward::ReconstructForwardRule(std::move(r)); });
}

std::vector<forward::ForwardRule> ForwardRuleMapperImpl::ToEntities(const std::vector<ForwardRuleModel>& models) const {
  return MapRows<forward::ForwardRule>(models, [this](const ForwardRuleModel& m) { return ToEntity(m); });
}

}  // namespace tavok::infrastructure::persistence::mappers
