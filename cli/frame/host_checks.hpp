// Two questions a chart tool asks about the host: how the database
// vexator counts an account, and whether an empty per-domain read means
// usage is not reaching the per-domain containers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/report_scope.hpp"
#include "plugins/helpers/helper_runner.hpp"

namespace tessorim::cli {

// The vexator's accounting mode for one account and whether it ignores it.
struct VexChartMode {
  std::string mode = "none";
  bool ignored = false;
  bool operator==(const VexChartMode&) const = default;
};

// ("none", false) unless a vexator settings file exists and the helper's
// "chart-info" reply for `user` is a JSON object; then its "mode" string
// and "ignored" boolean (each defaulting). The helper runs under the
// vexator helper's time-out; a failure or time-out gives the default.
VexChartMode vex_chart_mode(std::string_view helper_path, std::string_view user,
                            HelperRunner& runner = real_helper_runner());

// After an empty per-domain read over [window_from, now): when the window
// is at least an hour and the host's registry names per-domain containers,
// sends one error report (tag feature=domain_zel, fingerprint domain-zel,
// usage-gap, extras window_from and window_secs) through `scope`. An
// unreadable registry is logged at debug level and sends nothing.
void report_domain_usage_gap(int64_t window_from, ReportScope& scope, Clock& clock = real_clock());
// The same with an explicit registry directory.
void report_domain_usage_gap(int64_t window_from, ReportScope& scope, Clock& clock,
                             const std::filesystem::path& registry_dir);

}  // namespace tessorim::cli
