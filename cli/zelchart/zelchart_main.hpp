// zelchart: one container's or one isolated domain's usage history as an
// SVG, PNG or HTML chart, for root, a reseller or the account owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "db/engine/db_pool.hpp"
#include "db/history/history_sink.hpp"

namespace tessorim::zelchart {

// The parsed command line.
struct ZelchartCli {
  std::optional<uint32_t> id;
  std::optional<std::string> user;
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
  std::string fault_style = "overlay";
  std::optional<std::string> for_reseller;
  std::optional<std::string> domain;
};

// The generated title: "ZEL <uid>" with " (<--user>)" when given, or in
// domain mode "Domain <name> (<domain id>)" with `domain_name` (that of
// the first row naming one), else the --domain text.
std::string chart_title(const ZelchartCli& cli, uint32_t target_uid, const std::optional<std::string>& domain_name,
                        int64_t domain_id);

// The size checks: width and height in 1..10000, then the pixel budget of
// all eight panels. The error text, or none.
std::optional<std::string> check_chart_size(uint32_t width, uint32_t height);

// The chart's reads into `out` as the rows arrive: one container's raw
// minute rows and one domain's (its vexator rows come from
// query_vex_chart_rows).
Status fetch_account_rows(const DbPool& pool, uint32_t target, const std::string& server_id, int64_t from, int64_t to,
                          history::HistoryRowSink& out);
Status fetch_domain_rows(const DbPool& pool, int64_t owner, int64_t domain_id, const std::string& server_id,
                         int64_t from, int64_t to, history::HistoryRowSink& out);

int zelchart_main(int argc, const char* const* argv);

}  // namespace tessorim::zelchart
