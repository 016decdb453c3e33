#include "plugins/savers/saver_sql.hpp"

#include <cmath>
#include <limits>

#include "core/texts/numbers.hpp"
#include "db/engine/statements.hpp"

namespace tessorim {

namespace {

int64_t saturate(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is the first double above the largest int64.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

}  // namespace

int64_t saturating_round(double value) { return saturate(std::round(value)); }

int64_t saturating_trunc(double value) { return saturate(std::trunc(value)); }

Result<std::optional<int64_t>> fetch_opt_i64_bound(const DbPool& pool, const BoundQuery& query) {
  auto rows = fetch_rows(pool, query.sql, query.params);
  if (!rows.ok()) return std::move(rows).error();
  if (rows->empty() || rows->front().empty()) return std::optional<int64_t>{};
  const std::string& text = rows->front().front().second;
  if (text == "NULL") return std::optional<int64_t>{};
  auto parsed = parse_i64(text);
  if (!parsed.ok()) return CoreError::database("unexpected value '" + text + "': " + parsed.error());
  return std::optional<int64_t>{*parsed};
}

Result<int64_t> fetch_i64_bound(const DbPool& pool, const BoundQuery& query) {
  auto value = fetch_opt_i64_bound(pool, query);
  if (!value.ok()) return std::move(value).error();
  if (!value->has_value()) return CoreError::database("query returned no value");
  return **value;
}

}  // namespace tessorim
