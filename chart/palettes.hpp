// Panel titles, units and the colours of legends and series.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chart/chart_options.hpp"

namespace tessorim::chart {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// One legend and series entry.
struct SeriesStyle {
  std::string name;
  Rgb colour;
  friend bool operator==(const SeriesStyle&, const SeriesStyle&) = default;
};

// "#rrggbb" in lower-case digits, the form the legend records use.
std::string colour_hex_lower(Rgb c);
// "#RRGGBB" in upper-case digits, the form of the SVG documents.
std::string colour_hex_upper(Rgb c);

inline constexpr Rgb kAverageColour{0x00, 0x80, 0x00};
inline constexpr Rgb kLimitColour{0xff, 0x00, 0x00};
inline constexpr Rgb kUsageFaultColour{0x00, 0xbf, 0xbf};
inline constexpr Rgb kDatabaseColour{0x00, 0x00, 0xff};

// The suffix drawn after a panel's values and the divisor applied to them.
struct PanelUnit {
  std::string suffix;
  double divisor = 1;
  friend bool operator==(const PanelUnit&, const PanelUnit&) = default;
};

struct PanelTitle {
  std::string title;
  PanelUnit unit;
};

// The fixed title of a panel kind ("CPU Usage", ..., "Faults").
std::string panel_title(PanelKind kind);
// The title and the unit chosen by the largest average or limit value.
PanelTitle panel_titles(PanelKind kind, const std::vector<double>& average, const std::vector<double>& limit);
// Average and Limit for a usage panel, the seven fault kinds for Faults.
std::vector<SeriesStyle> series_styles(PanelKind kind);

}  // namespace tessorim::chart
