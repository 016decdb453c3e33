/*
 * Builds the HTML page by running each resource through prepare_vex_panel, turning the panel into
 * an option object and passing the collected options to the page builder. One legend and one time
 * axis serve the three panels.
 */
#include "chart/vex_html_chart.hpp"

namespace tessorim::chart {

PanelOption build_vex_panel_option(const std::string& title, const std::vector<double>& x,
                                   const std::vector<double>& usage, const std::vector<double>& limit,
                                   const UnitScale& unit, const std::vector<SeriesStyle>& styles,
                                   const HtmlAxis& axis) {
  // Without fault counts the usage chart's panel option is exactly the
  // vexator's: two series, one value axis.
  return usage_panel_option_json(title, x, usage, limit, {}, unit, styles, axis);
}

std::string render_vex_html_chart(const std::vector<VexHistoryRow>& rows, const ChartOptions& options) {
  const std::vector<SeriesStyle> styles = vex_series_styles();
  std::vector<PanelOption> panels;
  const HtmlAxis axis = html_axis(options);
  for (VexResource resource : kVexResources) {
    const VexPanel panel = prepare_vex_panel(rows, resource, options);
    // The values go over undivided together with their unit, because the division belongs to the
    // option builder; dividing here would scale them twice.
    panels.push_back(build_vex_panel_option(panel.title, panel.x, panel.usage, panel.limit, panel.unit, styles, axis));
  }
  return html_chart_page(options.title, panels);
}

}  // namespace tessorim::chart
