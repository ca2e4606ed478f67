/*
 * Builds the chain behind the public subscription links: node source, token check, templates and
 * answer cache go into one generating use case, which the handler calls. The cache is given both
 * to that use case and to the invalidation channel, so announced writes can reach the answers it
 * keeps.
 */
#include "internal/interfaces/http/wire/subscription_delivery.hpp"

#include <stdexcept>

#include "internal/application/node/services/link_answer_cache.hpp"
#include "internal/application/node/usecases/generate_subscription_use_case.hpp"
#include "internal/application/node/usecases/subscription_templates.hpp"
#include "internal/infrastructure/adapters/node_repository_adapter.hpp"
#include "internal/infrastructure/adapters/subscription_token_validator_adapter.hpp"
#include "internal/interfaces/http/handlers/node_subscription_handler.hpp"
#include "internal/shared/config/config.hpp"

namespace tavok::interfaces::http::wire {

SubscriptionDeliveryDeps NewSubscriptionDelivery(
    std::shared_ptr<shared::db::Database> db, const shared::config::Config& cfg,
    std::shared_ptr<domain::node::NodeRepository> node_repo, std::shared_ptr<domain::forward::Repository> forward_rules,
    std::shared_ptr<application::node::usecases::SubscriptionTrafficReader> traffic,
    std::shared_ptr<domain::subscription::PeriodUsageBaseRepository> usage_bases,
    const std::shared_ptr<application::invalidation::InvalidationListeners>& invalidations,
    const shared::logger::LoggerPtr& logger, const std::shared_ptr<shared::logger::RecordLimit>& records) {
  using namespace application::node::usecases;
  SubscriptionDeliveryDeps deps;
  // db is copied here, not moved, because the token validator below needs it too.
  auto adapter = std::make_shared<infrastructure::adapters::NodeRepositoryAdapter>(
      std::move(node_repo), std::move(forward_rules), db, logger);
  auto validator = std::make_shared<infrastructure::adapters::SubscriptionTokenValidatorAdapter>(
      db, logger, std::move(usage_bases), records);

  auto templates = std::make_shared<SubscriptionTemplateLoader>(cfg.Subscription.TemplatesPath, logger);
  // Runs before the loader is moved into the use case, so the templates are read while building
  // and not on the first request.
  templates->Load();

  // Stops the build: without the channel the cache could not be told of changes and nothing would
  // drop its outdated answers.
  if (!invalidations) throw std::logic_error("subscription delivery: the invalidation channel is not set");
  deps.Answers = std::make_shared<application::node::LinkAnswerCache>();
  invalidations->Listen(deps.Answers);

  // The labels are matched by position, so their order must follow the members of
  // ServerCredentialKeys.
  const domain::node::ServerCredentialKeys keys{cfg.Node.Credentials.TrojanPasswordLabel,
                                                cfg.Node.Credentials.ShadowsocksPasswordLabel,
                                                cfg.Node.Credentials.SS2022KeyLabel};
  // adapter is passed as a copy since deps takes it next; validator, templates and traffic are
  // used up here.
  deps.GenerateSubscriptionUC = std::make_shared<GenerateSubscriptionUseCase>(
      adapter, std::move(validator), std::move(templates), domain::node::NodeServerCredentials(keys),
      cfg.Auth.JWT.Secret, std::move(traffic), logger, deps.Answers, records);
  deps.NodeRepositoryAdapter = std::move(adapter);
  deps.NodeSubscriptionHandler =
      std::make_shared<handlers::NodeSubscriptionHandler>(deps.GenerateSubscriptionUC, logger);
  return deps;
}

}  // namespace tavok::interfaces::http::wire
