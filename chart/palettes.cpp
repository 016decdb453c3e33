/*
 * Supplies the text and colours that label a chart: hex colour strings, panel titles, value units
 * and series styles. panel_titles joins the fixed title from panel_title with a unit that
 * pick_unit chooses from a step table by the panel's largest value. Nothing here keeps state, so
 * calls may come in any order.
 */
#include "chart/palettes.hpp"

#include <cmath>
#include <cstdio>

#include "chart/chart_series.hpp"

namespace tessorim::chart {

namespace {

std::string hex(Rgb c, const char* format) {
  // Exactly room for "#", six digits and the terminating zero; a longer format would be cut short
  // by snprintf.
  char buf[8];
  std::snprintf(buf, sizeof buf, format, c.r, c.g, c.b);
  return buf;
}

struct UnitStep {
  double at_least;
  const char* suffix;
};

// Takes the first step that m reaches, so the steps must run from largest to smallest. With the
// byte table, 1536 passes over MB and gives KB with divisor 1024, hence 1.5.
PanelUnit pick_unit(double m, const UnitStep (&steps)[5]) {
  for (const UnitStep& s : steps) {
    if (m >= s.at_least) return PanelUnit{s.suffix, s.at_least};
  }
  // Reached when m is below the last step, zero included, or NaN; the divisor stays 1.
  return PanelUnit{steps[4].suffix, 1};
}

}  // namespace

std::string colour_hex_lower(Rgb c) { return hex(c, "#%02x%02x%02x"); }
std::string colour_hex_upper(Rgb c) { return hex(c, "#%02X%02X%02X"); }

std::string panel_title(PanelKind kind) {
  switch (kind) {
    case PanelKind::CPU: return "CPU Usage";
    case PanelKind::VMem: return "Virtual Memory Usage";
    case PanelKind::PMem: return "Physical Memory Usage";
    case PanelKind::IO: return "Input/Output Usage";
    case PanelKind::IOPS: return "IOPS";
    case PanelKind::EP: return "Entry Processes";
    case PanelKind::Nproc: return "Number of Processes";
    case PanelKind::Faults: return "Faults";
  }
  return "";
}

PanelTitle panel_titles(PanelKind kind, const std::vector<double>& average, const std::vector<double>& limit) {
  // One maximum over both series gives them a common unit.
  const double m = std::max(largest_value(average), largest_value(limit));
  static constexpr double kKi = 1024.0, kMi = kKi * 1024, kGi = kMi * 1024, kTi = kGi * 1024;
  static constexpr UnitStep kBytes[5] = {{kTi, "TB"}, {kGi, "GB"}, {kMi, "MB"}, {kKi, "KB"}, {1, "B"}};
  static constexpr UnitStep kRate[5] = {{kTi, "TB/s"}, {kGi, "GB/s"}, {kMi, "MB/s"}, {kKi, "KB/s"}, {1, "B/s"}};
  // Operations and counts step by 1000, bytes by 1024.
  static constexpr UnitStep kOps[5] = {{1e12, "T/s"}, {1e9, "G/s"}, {1e6, "M/s"}, {1e3, "K/s"}, {1, "/s"}};
  static constexpr UnitStep kCount[5] = {{1e12, "T"}, {1e9, "G"}, {1e6, "M"}, {1e3, "K"}, {1, ""}};
  PanelTitle out{panel_title(kind), {}};
  switch (kind) {
    case PanelKind::CPU: out.unit = {"%", 1}; break;
    case PanelKind::VMem:
    case PanelKind::PMem: out.unit = pick_unit(m, kBytes); break;
    case PanelKind::IO: out.unit = pick_unit(m, kRate); break;
    case PanelKind::IOPS: out.unit = pick_unit(m, kOps); break;
    case PanelKind::EP:
    case PanelKind::Nproc: out.unit = pick_unit(m, kCount); break;
    case PanelKind::Faults: out.unit = {"", 1}; break;
  }
  return out;
}

std::vector<SeriesStyle> series_styles(PanelKind kind) {
  if (kind != PanelKind::Faults) return {{"Average", kAverageColour}, {"Limit", kLimitColour}};
  return {{"CPU", {0x8d, 0xb6, 0x00}},  {"EP", {0x00, 0x80, 0x00}},   {"VMem", {0x00, 0xdd, 0xff}},
          {"Nproc", {0xff, 0x00, 0x00}}, {"PMem", {0x00, 0x00, 0xff}}, {"IO", {0x99, 0x66, 0xcc}},
          {"IOPS", {0x00, 0x7f, 0xff}}};
}

}  // namespace tessorim::chart
