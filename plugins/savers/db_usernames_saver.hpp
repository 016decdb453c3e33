// DbUsernamesSaver: adds the host's uid-to-name pairs to tessorim2_user so
// the reports can name the accounts; stored pairs are skipped, nothing is
// updated or deleted.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "db/engine/db_pool.hpp"
#include "db/engine/dialect.hpp"
#include "plugins/builtin_plugin.hpp"

namespace tessorim {

// The insert-or-ignore statements of the pairs, at most `chunk` rows each.
std::vector<BoundQuery> build_username_batch(const SqlDialect& dialect, const std::vector<UserMapping>& users, size_t chunk = 200);

class DbUsernamesSaver : public BuiltinPlugin<"DbUsernamesSaver"> {
 public:
  explicit DbUsernamesSaver(DbPool pool) : pool_(std::move(pool)) {}

  // Writes every pair of `users` in one transaction; the batch's error.
  Status execute(ZelData& data) override;

 private:
  DbPool pool_;
};


}  // namespace tessorim
