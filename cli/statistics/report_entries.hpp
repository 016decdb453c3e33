// The entries of the report document: account, reseller and series
// entries, the per-domain entries nested in them, and their resource
// figures, written as the document's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/statistics/report_rows.hpp"
#include "plugins/helpers/user_index.hpp"

namespace tessorim::statistics {

// What an entry is made from besides its row.
struct EntryContext {
  const std::vector<std::string>* columns = nullptr;
  bool mysql = false;  // MySQL figures wanted (never for reseller entries)
  bool series = false;
  int64_t step = 0;
  const UserIndex* index = nullptr;  // domain and reseller by user name
};

// The name of the row's account as lookup_account_name gives it, asked
// once per row by the caller.
using ResolvedName = std::optional<std::string>;

// One account (or, with `reseller`, reseller; with ctx.series, series)
// entry as compact JSON text, members in byte order of their names.
// `name` stands in where the panel record has no user name (an account's,
// or a reseller's with a record); a reseller without a record is "N/A".
// `vex_limits` gives the MySQL limits of a row without vexator rows.
// `usage`, `limits` and `faults` hold one member per column word ("mysql"
// skipped), zeros without a history row; a non-finite figure is 0.
// `domains`, when given, are the texts of its per-domain entries.
std::string account_entry_text(const ReportRow& row, const EntryContext& ctx, const UserInfo* info, bool reseller,
                               const std::optional<VexLimitPair>& vex_limits, const ResolvedName& name,
                               const std::vector<std::string>* domains = nullptr);

// One per-domain entry as compact JSON text.
std::string domain_entry_text(const HistoryRow& row, const std::vector<std::string>& columns);

}  // namespace tessorim::statistics
