// The entries of the report document: account, reseller and series
// entries, the per-domain entries nested in them, and their resource
// figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/statistics/report_rows.hpp"
#include "plugins/helpers/user_index.hpp"

namespace tessorim::statistics {

// `usage`, `limits` and `faults` of a history row (zeros without one),
// one member per column word, "mysql" skipped.
struct ResourceFigures {
  nlohmann::json usage = nlohmann::json::object();
  nlohmann::json limits = nlohmann::json::object();
  nlohmann::json faults = nlohmann::json::object();
};
ResourceFigures resource_figures_json(const std::optional<HistoryRow>& row, const std::vector<std::string>& columns);

// A float figure as the document writes it: a non-finite one is 0.
nlohmann::json float_figure(double value);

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
// entry. `name` stands in where the panel record has no user name (an
// account's, or a reseller's with a record); a reseller without a record
// is "N/A". `vex_limits` gives the MySQL limits of a row without
// vexator rows.
nlohmann::json account_entry_json(const ReportRow& row, const EntryContext& ctx, const UserInfo* info, bool reseller,
                                  const std::optional<VexLimitPair>& vex_limits, const ResolvedName& name);

// One per-domain entry.
nlohmann::json domain_entry_json(const HistoryRow& row, const std::vector<std::string>& columns);

}  // namespace tessorim::statistics
