/*
 * Turns the user mappings gathered in the shared data into multi-row inserts and runs them as one
 * batch; a pair already stored is left to the database to skip, so no lookup comes first.
 */
#include "plugins/savers/db_usernames_saver.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "db/engine/dialect.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/table_names.hpp"
#include "plugins/builtin_table.hpp"

namespace tessorim {

namespace {

constexpr const char* kTarget = "tessorim_plugins::savers";

}  // namespace

// 450 users with a chunk of 200 give statements of 200, 200 and 50 rows. The chunk must be above
// 0, or `begin` would never advance.
std::vector<BoundQuery> build_username_batch(const SqlDialect& dialect, const std::vector<UserMapping>& users, size_t chunk) {
  std::vector<BoundQuery> batch;
  for (size_t begin = 0; begin < users.size(); begin += chunk) {
    size_t end = std::min(users.size(), begin + chunk);
    BoundQuery q;
    std::string values;
    q.params.reserve((end - begin) * 3);
    for (size_t i = begin; i < end; ++i) {
      if (i > begin) values += ", ";
      values += dialect.row_placeholders(3, i - begin);
      // The order must match the column list given to the insert below.
      q.params.push_back(SqlValue::Int(static_cast<int64_t>(users[i].uid)));
      q.params.push_back(SqlValue::Text(users[i].server_id));
      q.params.push_back(SqlValue::Text(users[i].username));
    }
    q.sql = dialect.insert_ignoring_duplicates(schema::kUser, "uid, server_id, user_name", values);
    batch.push_back(std::move(q));
  }
  return batch;
}

Status DbUsernamesSaver::execute(ZelData& data) {
  // Nothing to store, so the database is not touched.
  if (data.users.empty()) return {};
  auto done = execute_batch(pool_, build_username_batch(pool_.dialect(), data.users));
  if (!done.ok()) return std::move(done).error();
  // Counts the pairs offered, including those the insert skipped as duplicates.
  log_debug(kTarget, "DbUsernamesSaver: upserted user mappings", {{"count", LogValue(data.users.size())}});
  return {};
}

std::unique_ptr<Plugin> make_db_usernames_saver(const BuiltinContext& context) {
  if (context.db == nullptr) return nullptr;
  return std::make_unique<DbUsernamesSaver>(*context.db);
}

}  // namespace tessorim
