/*
 * Works on both sides of the plotter's finished document. Formatters turn times and values into
 * text, time_axis_labels and panel_hover_rects work out positions in document pixels, and
 * add_svg_overlay edits the SVG string and inserts the resulting elements. The positions assume
 * the same margins as the plotted panels, so a change there must be made here too. Apart from the
 * locale object that format_local keeps, no state lasts between calls.
 */
#include "chart/svg_overlay.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include <locale.h>

#include "core/saturating.hpp"

namespace tessorim::chart {

namespace {

// Builds the result in one pass and never searches the inserted text again, so `to` may contain
// `from`, as the dotted-grid replacement does. `from` must not be empty, because the search
// advances by its length.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (text.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t at = 0;
  for (size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out += to;
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

void append_escaped(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
}

}  // namespace

std::string format_fixed(double value, int decimals) {
  // printf rounds the binary value to nearest, exact halves to even.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

namespace {

// The local calendar time of t; a time outside the calendar's range is
// taken as 0.
std::tm local_time(int64_t t) {
  std::time_t when = static_cast<std::time_t>(t);
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) {
    when = 0;
    localtime_r(&when, &local);
  }
  return local;
}

std::string format_local(const std::tm& local, const char* format) {
  // The "C" locale keeps the month names and AM/PM English.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char buf[64];
  const size_t n = strftime_l(buf, sizeof buf, format, &local, c_locale);
  return std::string(buf, n);
}

}  // namespace

std::string format_time_axis(int64_t t) { return format_local(local_time(t), "%b-%d %I:%M%p"); }

std::string format_time_axis_with_year(int64_t t) { return format_local(local_time(t), "%b-%d %Y"); }

std::string format_axis_value(double value, const std::string& unit) {
  // 12.96 is 0.04 from 13 and gives "13"; 12.5 gives "12.5". For -0.02, rounding yields negative
  // zero, which adding 0.0 turns into plain zero.
  const bool whole = std::fabs(value - std::round(value)) < 0.05;
  if (whole) return format_fixed(std::round(value) + 0.0, 0) + unit;  // no "-0"
  return format_fixed(value, 1) + unit;
}

std::vector<TimeLabel> time_axis_labels(const ChartOptions& options, double bottom) {
  std::vector<TimeLabel> labels;
  // Converted before subtracting, so distant int64 ends cannot overflow.
  const double span = static_cast<double>(options.to) - static_cast<double>(options.from);
  if (options.to <= options.from) return labels;
  const double pw = static_cast<double>(options.width) - 205.0;
  const double step = span * 0.125;
  const bool long_range = span > kYearLabelSpan;
  int year = 0;
  for (int k = 0; k <= 8; ++k) {
    const double t = static_cast<double>(options.from) + k * step;
    const int64_t when = saturating_i64(t);
    const int label_year = local_time(when).tm_year;
    // The first label has no predecessor, so k == 0 is tested separately and the initial `year` is
    // never relied on.
    const bool with_year = long_range && (k == 0 || label_year != year);
    year = label_year;
    labels.push_back({with_year ? format_time_axis_with_year(when) : format_time_axis(when),
                      kPlotLeft + (t - static_cast<double>(options.from)) / span * pw, bottom + 10});
  }
  return labels;
}

std::vector<HoverRect> panel_hover_rects(const std::vector<double>& times, const std::vector<double>& average,
                                         double divisor, const std::string& unit, double top, double height,
                                         int64_t from, int64_t to, uint32_t width) {
  std::vector<HoverRect> rects;
  const size_t n = times.size();
  const double pw = static_cast<double>(width) - 205.0;
  const double plot_height = height - 25;
  const double span = static_cast<double>(to) - static_cast<double>(from);
  bool active = false;
  for (double v : average) active = active || std::fabs(v) > 1e-12;
  // These exits must precede the arithmetic below: they keep n and span from being zero divisors
  // and a negative width from being cast to size_t.
  if (!active || average.size() != n || n == 0 || pw <= 0 || plot_height <= 0 || to <= from) return rects;
  // At most one rectangle per 5 pixels. With 1440 points and a width of 1005, pw is 800, columns
  // 160 and s 9, so half is 2.5 and each unclipped rectangle is 5 pixels wide. Neighbours meet
  // without gaps when the times are evenly spaced over the range.
  const size_t columns = std::min<size_t>(n, std::max<size_t>(1, static_cast<size_t>(std::floor(pw / 5))));
  const size_t s = std::max<size_t>(1, (n + columns - 1) / columns);
  const double half = static_cast<double>(s) * pw / static_cast<double>(n) * 0.5;
  const double right_edge = static_cast<double>(width) - kPlotRightMargin;
  for (size_t j = 0; j < n; j += s) {
    const double frac = (times[j] - static_cast<double>(from)) / span;
    // Written as a negation so that a NaN time is skipped as well.
    if (!(frac >= 0 && frac <= 1)) continue;
    const double centre = kPlotLeft + frac * pw;
    // Clipped to the plotting area: a point at the very start keeps only its right half.
    const double left = std::max(centre - half, kPlotLeft);
    const double right = std::min(centre + half, right_edge);
    const double w = std::max(right - left, 0.0);
    if (!(w > 0)) continue;
    const int64_t when = saturating_i64(std::round(times[j]));
    // The value is that of the point at j, the first of its group of s, not a mean over the group.
    rects.push_back({format_time_axis(when) + ", " + format_axis_value(average[j] / divisor, unit), left,
                     top + 20, w, plot_height});
  }
  return rects;
}

std::string add_svg_overlay(std::string svg, const std::vector<TimeLabel>& labels,
                            const std::vector<HoverRect>& rects) {
  replace_all(svg, "stroke=\"#FE0000\"", "stroke=\"#FF0000\"");
  // Matches the plotter's exact attribute order and its way of writing a width of 1 without
  // decimals; a change to either would leave the grid solid.
  replace_all(svg, "stroke=\"#C8C8C8\" stroke-width=\"1\"",
              "stroke=\"#C8C8C8\" stroke-width=\"1\" stroke-dasharray=\"1,2\"");
  std::string overlay;
  overlay.reserve((labels.size() + rects.size()) * 200);
  for (const TimeLabel& l : labels) {
    const std::string x = format_fixed(l.x, 0), y = format_fixed(l.y, 0);
    // Rotating about the label's own anchor point keeps its start in place and makes the text run
    // downwards.
    overlay += "<text x=\"" + x + "\" y=\"" + y + "\" transform=\"rotate(90," + x + "," + y +
               ")\" font-family=\"sans-serif\" font-size=\"9\" fill=\"rgb(80,80,80)\" text-anchor=\"start\">";
    overlay += l.text;
    overlay += "</text>\n";
  }
  for (const HoverRect& r : rects) {
    overlay += "<rect x=\"" + format_fixed(r.x, 1) + "\" y=\"" + format_fixed(r.y, 1) + "\" width=\"" +
               format_fixed(r.width, 1) + "\" height=\"" + format_fixed(r.height, 1) +
               "\" fill=\"transparent\" pointer-events=\"all\"><title>";
    append_escaped(overlay, r.title);
    overlay += "</title></rect>\n";
  }
  // SVG paints in document order, so elements placed last lie on top and receive the pointer.
  // Every closing tag found would get a copy, hence the document must hold just one.
  if (!overlay.empty()) replace_all(svg, "</svg>", overlay + "</svg>");
  return svg;
}

}  // namespace tessorim::chart
