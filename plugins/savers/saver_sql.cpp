/*
 * Turns averages into integers and reads one-value query results as integers. The required form of
 * the query only adds a presence check to the optional one, so both share its rules for NULL and
 * bad text.
 */
#include "plugins/savers/saver_sql.hpp"

#include <cmath>
#include <limits>

#include "core/saturating.hpp"
#include "core/texts/numbers.hpp"
#include "db/engine/statements.hpp"

namespace tessorim {

// Rounding comes before the range clamp, so 2.5 gives 3 and -2.5 gives -3.
int64_t saturating_round(double value) { return saturating_i64(std::round(value)); }

int64_t saturating_trunc(double value) { return saturating_i64(std::trunc(value)); }

Result<std::optional<int64_t>> fetch_opt_i64_bound(const DbPool& pool, const BoundQuery& query) {
  auto rows = fetch_rows(pool, query.sql, query.params);
  if (!rows.ok()) return std::move(rows).error();
  if (rows->empty() || rows->front().empty()) return std::optional<int64_t>{};
  const std::string& text = rows->front().front().second;
  // NULL arrives as this text and must be caught here, because parse_i64 would report it as an
  // error.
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
