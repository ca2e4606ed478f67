#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/infrastructure/persistence/mappers/node_config_mappers.hpp"
#include "internal/shared/context/context.hpp"
#include "internal/shared/db/database.hpp"
#include "internal/shared/logger/logger.hpp"

// The six stores of the per-protocol configuration rows of nodes. Only the
// node repository uses them: it writes a node and its configuration in one
// transaction through the InTx operations, which run on the session they
// are given and neither log nor begin a transaction. The other operations
// run on a pooled session of their own under the caller's context (they do
// not join a transaction the context carries) and log their failures.
//
// Rows are addressed by node id; soft-deleted rows are invisible to every
// read and to the updates' existence test. Creating the row of a node whose
// row was soft-deleted revives that row.
namespace tavok::infrastructure::repository {

namespace nvo = ::tavok::domain::node::valueobjects;

// What distinguishes one protocol's store from another's (defined in the
// .cpp for the six protocols).
template <typename Kind>
struct ProtocolConfigTraits;

struct ShadowsocksKind;
struct TrojanKind;
struct VLESSKind;
struct VMessKind;
struct Hysteria2Kind;
struct TUICKind;

// `Value` is what a write takes (the Shadowsocks pair, always present, or
// one optional configuration; an absent one removes the row); `Result` is
// what a read gives per node.
template <typename Kind>
class ProtocolConfigRepository {
 public:
  using Value = typename ProtocolConfigTraits<Kind>::Value;
  using Result = typename ProtocolConfigTraits<Kind>::Result;

  ProtocolConfigRepository(std::shared_ptr<::tavok::shared::db::Database> db, ::tavok::shared::logger::LoggerPtr log);

  void Create(const ::tavok::shared::Context& ctx, std::uint64_t node_id, const Value& value);
  // Nothing when the node has no live row.
  std::optional<Result> GetByNodeID(const ::tavok::shared::Context& ctx, std::uint64_t node_id);
  // One query; rows the mapper refuses are logged and left out.
  std::map<std::uint64_t, Result> GetByNodeIDs(const ::tavok::shared::Context& ctx,
                                               const std::vector<std::uint64_t>& node_ids);
  // Rewrites the live row in place (id and creation time kept), or creates
  // one.
  void Update(const ::tavok::shared::Context& ctx, std::uint64_t node_id, const Value& value);
  void DeleteByNodeID(const ::tavok::shared::Context& ctx, std::uint64_t node_id);

  void CreateInTx(const ::tavok::shared::db::Conn& tx, std::uint64_t node_id, const Value& value);
  void UpdateInTx(const ::tavok::shared::db::Conn& tx, std::uint64_t node_id, const Value& value);
  void DeleteInTx(const ::tavok::shared::db::Conn& tx, std::uint64_t node_id);

 private:
  std::shared_ptr<::tavok::shared::db::Database> db_;
  ::tavok::shared::logger::LoggerPtr log_;
};

using ShadowsocksConfigRepository = ProtocolConfigRepository<ShadowsocksKind>;
using TrojanConfigRepository = ProtocolConfigRepository<TrojanKind>;
using VLESSConfigRepository = ProtocolConfigRepository<VLESSKind>;
using VMessConfigRepository = ProtocolConfigRepository<VMessKind>;
using Hysteria2ConfigRepository = ProtocolConfigRepository<Hysteria2Kind>;
using TUICConfigRepository = ProtocolConfigRepository<TUICKind>;

template <>
struct ProtocolConfigTraits<ShadowsocksKind> {
  using Value = persistence::mappers::ShadowsocksConfigData;
  using Result = persistence::mappers::ShadowsocksConfigData;
};
template <>
struct ProtocolConfigTraits<TrojanKind> {
  using Value = std::optional<nvo::TrojanConfig>;
  using Result = nvo::TrojanConfig;
};
template <>
struct ProtocolConfigTraits<VLESSKind> {
  using Value = std::optional<nvo::VLESSConfig>;
  using Result = nvo::VLESSConfig;
};
template <>
struct ProtocolConfigTraits<VMessKind> {
  using Value = std::optional<nvo::VMessConfig>;
  using Result = nvo::VMessConfig;
};
template <>
struct ProtocolConfigTraits<Hysteria2Kind> {
  using Value = std::optional<nvo::Hysteria2Config>;
  using Result = nvo::Hysteria2Config;
};
template <>
struct ProtocolConfigTraits<TUICKind> {
  using Value = std::optional<nvo::TUICConfig>;
  using Result = nvo::TUICConfig;
};

std::shared_ptr<ShadowsocksConfigRepository> NewShadowsocksConfigRepository(
    std::shared_ptr<::tavok::shared::db::Database> db, ::tavok::shared::logger::LoggerPtr log);
std::shared_ptr<TrojanConfigRepository> NewTrojanConfigRepository(std::shared_ptr<::tavok::shared::db::Database> db,
                                                                  ::tavok::shared::logger::LoggerPtr log);
std::shared_ptr<VLESSConfigRepository> NewVLESSConfigRepository(std::shared_ptr<::tavok::shared::db::Database> db,
                                                                ::tavok::shared::logger::LoggerPtr log);
std::shared_ptr<VMessConfigRepository> NewVMessConfigRepository(std::shared_ptr<::tavok::shared::db::Database> db,
                                                                ::tavok::shared::logger::LoggerPtr log);
std::shared_ptr<Hysteria2ConfigRepository> NewHysteria2ConfigRepository(
    std::shared_ptr<::tavok::shared::db::Database> db, ::tavok::shared::logger::LoggerPtr log);
std::shared_ptr<TUICConfigRepository> NewTUICConfigRepository(std::shared_ptr<::tavok::shared::db::Database> db,
                                                              ::tavok::shared::logger::LoggerPtr log);

}  // namespace tavok::infrastructure::repository
