// dbvexchart: the database vexator's usage of one MySQL user (CPU, read,
// write against their limits) as an SVG, PNG or HTML chart, for root or
// the user themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chart/chart_options.hpp"
#include "chart/chart_series.hpp"
#include "cli/frame/tool_error.hpp"
#include "core/error.hpp"
#include "db/engine/db_pool.hpp"
#include "db/history/history_types.hpp"

namespace tessorim::vexchart {

// The parsed command line.
struct VexchartCli {
  std::string user;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::string period = "1d";
  std::optional<std::string> server_id;
  std::optional<std::string> output;
  std::string format = "svg";
  bool show_all = false;
  std::string style = "admin";
  std::optional<std::string> title;
  uint32_t width = 550;
  uint32_t height = 120;
};

// The uid charted when --user names no system account.
inline constexpr uint32_t kUnknownVexUser = 4294967295u;

// The renderers' options for a parsed command line, the resolved uid and
// range and the settings' normalized_user_cpu.
chart::ChartOptions vex_chart_options(const VexchartCli& cli, uint32_t uid, int64_t from, int64_t to,
                                      bool normalized_user_cpu);

// Renders the chart in the options' format and replaces the file at
// `path` with it (a failed write keeps the old file; a link at the path is
// replaced, not followed). Errors: the render error, or "Failed to write
// SVG to <path>", "Failed to write HTML to <path>", "Failed to create
// <path>", "Failed to write <path>" over their causes.
cli::ToolStatus write_vex_chart(const std::vector<history::VexHistoryRow>& rows, const chart::ChartOptions& options,
                                const std::string& path);

int vexchart_main(int argc, const char* const* argv);

}  // namespace tessorim::vexchart
