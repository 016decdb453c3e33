#include "chart/vex_html_chart.hpp"

namespace tessorim::chart {

PanelOption build_vex_panel_option(const std::string& title, const std::vector<double>& x,
                                   const std::vector<double>& usage, const std::vector<double>& limit,
                                   const UnitScale& unit, const std::vector<SeriesStyle>& styles) {
  // Without fault counts the usage chart's panel option is exactly the
  // vexator's: two series, one value axis.
  return usage_panel_option_json(title, x, usage, limit, {}, unit, styles);
}

std::string render_vex_html_chart(const std::vector<VexHistoryRow>& rows, const ChartOptions& options) {
  const std::string title = html_chart::html_escape(options.title);
  const std::vector<SeriesStyle> styles = vex_series_styles();
  std::string blocks, script;
  for (size_t i = 0; i < kVexResources.size(); ++i) {
    const VexPanel panel = prepare_vex_panel(rows, kVexResources[i], options);
    const PanelOption option =
        build_vex_panel_option(panel.title, panel.x, panel.usage, panel.limit, panel.unit, styles);
    const std::string n = std::to_string(i);
    const std::string id = "chart_" + n;
    blocks += "<h3 style=\"margin:10px 0 5px 15px;font-family:sans-serif;font-size:14px;color:#333\">" +
              html_chart::html_escape(option.first) + "</h3>\n<div id=\"" + id +
              "\" style=\"width:100%;height:350px;\"></div>\n";
    script += "\n  var c" + n + " = echarts.init(document.getElementById('" + id + "'));\n  c" + n + ".setOption(" +
              option.second + ");\n  window.addEventListener('resize', function() { c" + n + ".resize(); });\n";
  }
  std::string page;
  page.reserve(blocks.size() + script.size() + 1024);
  page += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"UTF-8\">\n<title>" + title + "</title>\n";
  page += "<script src=\"" + std::string(chart_script_url) + "\" integrity=\"" + std::string(chart_script_integrity) +
          "\" crossorigin=\"anonymous\"></script>";
  page += "\n<style>\n  body { margin: 0; padding: 10px; background: #fafafa; font-family: sans-serif; }\n"
          "  h1 { text-align: center; font-size: 18px; color: #333; margin: 10px 0; }\n</style>\n</head>\n<body>\n"
          "<h1>" + title + "</h1>\n";
  page += blocks;
  page += "\n<script>\n";
  page += script;
  page += "\n</script>\n</body>\n</html>";
  return page;
}

}  // namespace tessorim::chart
