// What a report run derives from its command line before the first query:
// the time unit, the checked choice words, the scope, the columns, the
// order and limits, the range and the bucket width.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/frame/caller_identity.hpp"
#include "cli/frame/reseller_access.hpp"
#include "cli/statistics/report_cli.hpp"
#include "cli/statistics/scope.hpp"
#include "cli/frame/time_args.hpp"
#include "cli/frame/tool_error.hpp"
#include "core/clock.hpp"

namespace tessorim::statistics {

// The default range when no range option is given.
inline constexpr std::string_view kDefaultPeriod = "10m";
// No bucketed query asks for more buckets than this.
inline constexpr int64_t kMaxBuckets = 100000;

// The --time-unit: "dynamic" (or "dyn", exactly so written) lets the range
// choose the width; otherwise a period in seconds.
struct TimeUnit {
  bool dynamic = false;
  int64_t secs = 0;
  bool operator==(const TimeUnit&) const = default;
};

// Error "Invalid --time-unit value: <text>" for a text that is neither.
cli::ToolResult<TimeUnit> read_time_unit(std::string_view text);

// Checks --by-fault, --by-usage and --order-by, each when given and in this
// order, and lower-cases them in `cli`. Error: validate_choice's message.
cli::ToolStatus check_choices(Cli& cli);

// The scope of the run for this caller: an ordinary user sees its own uid
// only; root with --for-reseller sees the reseller's ids (one of them with
// --id, or a Denied scope when --id is not among them); root without it
// sees --id alone or everything.
ReportScope decide_scope(const Cli& cli, uint32_t real_uid, bool use_big_uids,
                         const cli::ResellerUsersLookup& reseller_users, const UidLookup& uid_for_name);

// The columns of the --show words: each lower-cased; "all" expands to cpu,
// ep, vmem, pmem, nproc, io, iops and mysql; any other word is split at
// commas, the pieces trimmed and empty ones dropped.
std::vector<std::string> report_columns(const std::vector<std::string>& show);

// The ordering, the usage selection and the three limits of a checked,
// lower-cased command line.
struct OrderSettings {
  std::optional<std::string> order_alias;  // a key of the order-alias table
  bool vex_order = false;                   // ordered by a MySQL figure
  std::optional<std::string> usage_column;  // --by-usage of a container figure
  bool vex_usage = false;                   // --by-usage of a MySQL figure
  uint32_t query_limit = 0;                 // the history query's
  uint32_t vex_limit = 0;                   // the vexator query's
  uint32_t entry_limit = 0;                 // account entries printed; 0: all
  bool operator==(const OrderSettings&) const = default;
};
OrderSettings order_settings(const Cli& cli);

// The range of --period (alone when given), else of the --from and --to
// words each joined with single spaces; the default is the last ten minutes.
cli::ToolResult<cli::TimeRange> report_range(const Cli& cli, Clock& clock = real_clock());

// The bucket width: a dynamic unit by the span (up to an hour 60, a day
// 300, a week 1800, 30 days 7200, else 86400), then, when span and width
// are above 0, raised so the range holds at most kMaxBuckets buckets.
int64_t report_step(const TimeUnit& unit, const cli::TimeRange& range);

// Everything above, for one checked command line.
struct ReportSettings {
  ReportScope scope;
  std::vector<std::string> columns;
  bool vex_flag = false;      // MySQL columns wanted and the vexator configured
  bool history_flag = false;  // some column other than "mysql"
  OrderSettings order;
  cli::TimeRange range;
  int64_t step = 0;
};

}  // namespace tessorim::statistics
