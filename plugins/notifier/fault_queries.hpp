// The two fault queries every notification starts from: the containers,
// and the domains, that summed at least a minimum of faults of an enabled
// kind in the window [window end - interval, window end) on this server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "db/engine/db_pool.hpp"
#include "plugins/notifier/fault_kind_switches.hpp"
#include "plugins/notifier/fault_rows.hpp"

namespace tessorim {

// The account statement, or none when no kind is switched on. The bounds,
// the minimum and the ids are written as integers; the one parameter is
// the server id. An empty id list filters "id > 0".
std::optional<std::string> account_faults_sql(const SqlDialect& dialect, int64_t from, int64_t to,
                                              int64_t min_faults, const FaultKindSwitches& kinds,
                                              const std::vector<int64_t>& ids);

// The per-domain statement, or none when no kind is switched on.
std::optional<std::string> domain_faults_sql(const SqlDialect& dialect, int64_t from, int64_t to,
                                             int64_t min_faults, const FaultKindSwitches& kinds);

// At most 10000 containers, the largest total of the enabled fault kinds
// first, scaled (lCPU/aCPU / 100, memory x 4, lIO/aIO / 1024; values that
// are not integers stay as they are). An empty list without a statement
// when no kind is on; the engine's error when the statement fails.
Result<std::vector<AccountFaultRow>> query_account_faults(const DbPool& pool, const std::string& server_id,
                                                          int64_t interval, int64_t window_end, int64_t min_faults,
                                                          const FaultKindSwitches& kinds,
                                                          const std::vector<int64_t>& ids = {});

// Each owner's domains, decoded (rows without a readable owner or with an
// empty domain are dropped). Empty without a statement when no kind is on.
Result<DomainFaultMap> query_domain_faults(const DbPool& pool, const std::string& server_id, int64_t interval,
                                           int64_t window_end, int64_t min_faults, const FaultKindSwitches& kinds);

// The scaling of one account row, in place.
void scale_account_fault_row(AccountFaultRow& row);

// One row of the per-domain statement decoded, or none when it is dropped.
std::optional<DomainFaultRow> decode_domain_fault_row(const TextRow& row);

}  // namespace tessorim
