// The HTML charts in headless Chromium: the chart script comes from the
// one cached copy the test fixture fetched and checked, served from
// loopback under the page's own origin (only its address swapped), so the
// page's integrity check runs against the genuine file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "chart/html_chart.hpp"
#include "chart/vex_html_chart.hpp"
#include "tests/support/chart_fixtures.hpp"
#include "tests/support/run_as.hpp"

namespace tessorim::chart {
namespace {

namespace fs = std::filesystem;
using tessorim::testing::kBusyDayStart;

class HtmlBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& needed : {fs::path(chromium_), fs::path(script_)}) {
      if (fs::exists(needed)) continue;
      if (tessorim::testing::running_under_ci()) FAIL() << needed << " is missing";
      GTEST_SKIP() << needed << " is missing";
    }
  }

  // The page with its script address pointed at the loopback copy.
  static std::string served(std::string page) {
    const size_t src = page.find(std::string(chart_script_url));
    EXPECT_NE(src, std::string::npos);
    if (src != std::string::npos) page.replace(src, chart_script_url.size(), "/echarts.min.js");
    return page;
  }

  // What html_browser_check.py reports of the page.
  nlohmann::json load(const std::string& page, const std::string& name) const {
    const fs::path path = tessorim::testing::chart_scratch().write(name, page);
    const std::string command = "python3 '" + std::string(TESSORIM_TEST_SOURCE_DIR) +
                                "/tests/chart/html_browser_check.py' '" + path.string() + "' '" + script_ + "' '" +
                                chromium_ + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (pipe && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    if (pipe) ::pclose(pipe);
    return nlohmann::json::parse(out, nullptr, false);
  }

  static void expect_all_drawn(const nlohmann::json& result, size_t charts) {
    ASSERT_TRUE(result.is_object());
    ASSERT_EQ(result["drawn"].size(), charts) << result.dump().substr(0, 2000);
    for (const auto& [id, drawn] : result["drawn"].items()) EXPECT_TRUE(drawn.get<bool>()) << id;
    EXPECT_TRUE(result["errors"].empty()) << result["errors"].dump();
  }

  // Every chart has the same plotting area, its time labels overlap
  // neither each other nor its zoom slider; true when some label begins
  // with `prefix`.
  static bool labels_stand_apart(const nlohmann::json& result, const std::string& prefix) {
    const nlohmann::json& charts = result["probe"]["charts"];
    EXPECT_EQ(charts.size(), result["drawn"].size());
    const auto overlap = [](const nlohmann::json& a, const nlohmann::json& b) {
      return a[0].get<double>() < b[0].get<double>() + b[2].get<double>() &&
             b[0].get<double>() < a[0].get<double>() + a[2].get<double>() &&
             a[1].get<double>() < b[1].get<double>() + b[3].get<double>() &&
             b[1].get<double>() < a[1].get<double>() + a[3].get<double>();
    };
    bool found = false;
    for (const auto& [id, chart] : charts.items()) {
      SCOPED_TRACE(id);
      EXPECT_EQ(chart["grid"], charts["chart_0"]["grid"]);
      const nlohmann::json& labels = chart["labels"];
      EXPECT_GE(labels.size(), 4u) << chart.dump();
      if (!chart["slider"].is_array()) {
        ADD_FAILURE() << "no slider: " << chart.dump();
        continue;
      }
      const double slider_top = chart["slider"][1].get<double>();
      for (size_t i = 0; i < labels.size(); ++i) {
        const nlohmann::json& box = labels[i]["box"];
        EXPECT_LE(box[1].get<double>() + box[3].get<double>(), slider_top) << labels[i].dump();
        for (size_t j = i + 1; j < labels.size(); ++j) {
          EXPECT_FALSE(overlap(box, labels[j]["box"])) << labels[i].dump() << " " << labels[j].dump();
        }
        found = found || labels[i]["text"].get<std::string>().starts_with(prefix);
      }
    }
    return found;
  }

  tessorim::testing::ScopedTimeZone utc_{"UTC"};
  const std::string chromium_ = "/usr/bin/chromium";
  const std::string script_ = TESSORIM_CHART_SCRIPT;
};

ChartOptions day_options() {
  ChartOptions o;
  o.width = 550;
  o.height = 120;
  o.from = kBusyDayStart;
  o.to = kBusyDayStart + 86400;
  return o;
}

using HtmlChartBrowser = HtmlBrowser;
using VexHtmlBrowser = HtmlBrowser;

TEST_F(HtmlChartBrowser, EveryPanelDrawsAndTheDigestIsChecked) {
  std::string page = served(render_html_chart(tessorim::testing::busy_day_rows(), day_options()));
  const nlohmann::json genuine = load(page, "genuine.html");
  expect_all_drawn(genuine, 8);
  // A day keeps the labels' month, day and time.
  EXPECT_TRUE(labels_stand_apart(genuine, "01/05 "));

  // One digest character changed: the browser refuses the script.
  const size_t digest = page.find("integrity=\"sha384-") + 18;
  page[digest] = page[digest] == 'A' ? 'B' : 'A';
  const nlohmann::json tampered = load(page, "tampered.html");
  ASSERT_TRUE(tampered.is_object());
  ASSERT_EQ(tampered["drawn"].size(), 8u);
  for (const auto& [id, drawn] : tampered["drawn"].items()) EXPECT_FALSE(drawn.get<bool>()) << id;
  EXPECT_FALSE(tampered["errors"].empty());
}

TEST_F(VexHtmlBrowser, ThreeChartsDraw) {
  std::vector<VexHistoryRow> rows;
  for (int i = 0; i < 120; ++i) {
    VexHistoryRow r;
    r.ts = kBusyDayStart + 60 * i + 17;
    r.uid = 1001;
    r.sum_cpu = 10 + (i * 7) % 23;
    r.sum_read = i == 4 ? 1536 : 0;
    r.sum_write = 1048576.0 * (1 + i % 4);
    r.limit_cpu_on_period_end = 50;
    r.limit_write_on_period_end = 8 * 1048576;
    rows.push_back(r);
  }
  ChartOptions o = day_options();
  o.to = kBusyDayStart + 7200;
  o.title = "a<&>";
  expect_all_drawn(load(served(render_vex_html_chart(rows, o)), "vex.html"), 3);
}

// A year of minutes on every panel: the page stays small and draws
// quickly, and each chart's time labels stand apart from each other and
// from its zoom slider.
TEST_F(HtmlChartBrowser, AYearIsSmallDrawsQuicklyAndItsLabelsStandApart) {
  std::vector<HistoryRow> rows = tessorim::testing::quiet_year_rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].CPUf = i % 4099 == 0 ? 2 : 0;
    rows[i].anyF = rows[i].CPUf;
    rows[i].aVMem = 1000.0 * static_cast<double>(i % 977);
    rows[i].lVMem = 1048576;
  }
  ChartOptions o = day_options();
  o.from = tessorim::testing::kQuietYearStart;
  o.to = o.from + tessorim::testing::kQuietYearDays * 86400;
  o.show_all = true;
  const std::string page = served(render_html_chart(rows, o));
  EXPECT_LT(page.size(), 5u * 1024 * 1024);
  RecordProperty("page_bytes", std::to_string(page.size()));
  const nlohmann::json result = load(page, "year.html");
  expect_all_drawn(result, 8);
  if (result.is_object() && result["probe"].contains("ms")) {
    RecordProperty("load_ms", std::to_string(result["probe"]["ms"].get<double>()));
    RecordProperty("browser_ms", std::to_string(result["wall_ms"].get<double>()));
  }
  // From the page's start to its load event, the charts drawn; the whole
  // browser run, its start included, as a looser bound.
  EXPECT_LT(result["probe"]["ms"].get<double>(), 10000) << result["probe"]["ms"];
  EXPECT_LT(result["wall_ms"].get<double>(), 30000) << result["wall_ms"];
  // Past two days the labels carry the year where it changes.
  EXPECT_TRUE(labels_stand_apart(result, "2024/"));
}

}  // namespace
}  // namespace tessorim::chart
