// The chart panels, styles and output formats, and the options record a
// chart tool hands to a renderer together with the rows.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessorim::chart {

// The eight panels, in drawing order from top to bottom.
enum class PanelKind { CPU = 0, VMem, PMem, IO, IOPS, EP, Nproc, Faults };

inline constexpr std::array<PanelKind, 8> kAllPanelKinds = {
    PanelKind::CPU, PanelKind::VMem, PanelKind::PMem,  PanelKind::IO,
    PanelKind::IOPS, PanelKind::EP,  PanelKind::Nproc, PanelKind::Faults};

// Administrator or user view; the user view may rescale the CPU panel.
enum class ChartStyle { admin, user };
// Faults on a usage panel: vertical spikes, or a line over a second axis.
enum class FaultStyle { spikes, overlay };
// The requested output; PNG is the SVG document rasterised.
enum class OutputFormat { svg = 0, png = 1, html = 2 };

// "user" gives the user view, every other text the administrator view.
inline ChartStyle chart_style_from_text(std::string_view text) {
  return text == "user" ? ChartStyle::user : ChartStyle::admin;
}
// "overlay" gives the overlay, every other text spikes.
inline FaultStyle fault_style_from_text(std::string_view text) {
  return text == "overlay" ? FaultStyle::overlay : FaultStyle::spikes;
}
// "png" and "html" name their formats, every other text SVG.
inline OutputFormat output_format_from_text(std::string_view text) {
  if (text == "png") return OutputFormat::png;
  if (text == "html") return OutputFormat::html;
  return OutputFormat::svg;
}

struct ChartOptions {
  std::string title;
  std::string db_usage_mode = "none";  // the vexator's accounting mode
  bool db_usage_ignored = false;
  int64_t from = 0;  // Unix seconds, inclusive
  int64_t to = 0;    // Unix seconds, exclusive
  int64_t step = 60;  // grid step in seconds; 0 or less means 60
  uint32_t width = 600;
  uint32_t height = 120;  // of one panel
  bool show_all = false;
  FaultStyle fault_style = FaultStyle::spikes;
  ChartStyle style = ChartStyle::admin;
  bool normalized_user_cpu = false;
  OutputFormat format = OutputFormat::svg;
};

}  // namespace tessorim::chart
