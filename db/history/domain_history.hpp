// Per-domain history: the statements over the domain tables, the query
// that reads them into HistoryRows named from the domain catalogue, and
// the resolution of a user's domain selector into (owner uid, domain id)
// pairs. The queries only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/history/history_sink.hpp"
#include "db/history/history_sql.hpp"
#include "db/history/history_types.hpp"
#include "core/error.hpp"
#include "db/engine/db_pool.hpp"

namespace tessorim::history {

// The owner and domain restrictions of a question as SQL conditions, each
// starting with " AND " (an empty owner list matches nothing).
std::string owner_filter_sql(const DomainHistoryQuery& query);

// One row per domain over the range, the hourly rows standing in for raw
// ones inside the window, in the order of the question's key.
HistorySql build_domain_totals_query(DbKind kind, const DomainHistoryQuery& query,
                                     const std::optional<X60Window>& window);
// The time series of the domains in scope, buckets of `step` seconds (60
// when `step` is 0 or less), ascending, the newest `limit` buckets kept.
HistorySql build_domain_series_query(DbKind kind, const DomainHistoryQuery& query);

// Runs a per-domain question; every row carries its owner uid and domain
// id, and the domain's name (else its document root) when the catalogue
// knows one. Database failures come back as they are.
Result<std::vector<HistoryRow>> query_domain_history(const DbPool& pool, const DomainHistoryQuery& query);
// The same rows handed to `out` as they are decoded (a read that fails
// part way may leave some there).
Status query_domain_history_into(const DbPool& pool, const DomainHistoryQuery& query, HistoryRowSink& out);

using DomainKey = std::pair<int64_t, int64_t>;  // (owner uid, domain id)

// The domains a selector names: the catalogue rows whose name equals it,
// else whose document root equals it, else (for an integer selector)
// whose domain id it is; owners, when given, restrict every query. Sorted
// by owner uid then domain id, without repeats; empty when none matches.
Result<std::vector<DomainKey>> resolve_domain(const DbPool& pool, const std::string& server_id,
                                              const std::string& selector,
                                              const std::optional<std::vector<int64_t>>& owners);

}  // namespace tessorim::history
