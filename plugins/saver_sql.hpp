// Small pieces the database savers and the cleaner share: the saturating
// float-to-integer conversions of stored averages and one-value queries
// whose values (the server ID above all) travel as bound parameters.
#pragma once

#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "db/engine/db_pool.hpp"
#include "db/engine/sql_value.hpp"

namespace tessorim {

// Nearest integer, halves away from zero; NaN gives 0 and values beyond
// the signed 64-bit range give its largest or smallest value.
int64_t saturating_round(double value);
// Truncated toward zero, saturating like saturating_round.
int64_t saturating_trunc(double value);

// Column 0 of the first row as a signed 64-bit integer; none for no row
// or SQL NULL (MIN or MAX over no rows). A non-integer value is an error.
Result<std::optional<int64_t>> fetch_opt_i64_bound(const DbPool& pool, const BoundQuery& query);
// The same for a value that must be there (COUNT).
Result<int64_t> fetch_i64_bound(const DbPool& pool, const BoundQuery& query);

}  // namespace tessorim
