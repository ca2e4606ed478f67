#pragma once

#include <memory>
#include <string>

namespace tavok::shared::db {
class Database;
}

namespace tavok::infrastructure::migration {

// A way of bringing the schema up to date.
class Strategy {
 public:
  virtual ~Strategy() = default;
  virtual std::string GetName() const = 0;
  // Applies every pending migration.
  virtual void Migrate(const std::shared_ptr<shared::db::Database>& db) = 0;
};

}  // namespace tavok::infrastructure::migration
