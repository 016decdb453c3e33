#include "chart/svg_plotter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "chart/column_fold.hpp"

namespace tessorim::chart {

namespace {

// The document of a year-long chart is small once its lines are reduced;
// a larger hint is not worth reserving up front.
constexpr size_t kMaxReserve = size_t{4} << 20;

// Pixel coordinates in tenths: lines are written with at most one decimal.
// Rounds halves away from zero like llround, without the library call for
// the usual magnitudes (the fraction left by truncation is exact there).
int64_t tenths(double v) {
  const double t = v * 10.0;
  if (!(std::fabs(t) < 4503599627370496.0)) return std::llround(t);  // 2^52
  auto whole = static_cast<int64_t>(t);
  const double fraction = t - static_cast<double>(whole);
  if (fraction >= 0.5) ++whole;
  if (fraction <= -0.5) --whole;
  return whole;
}

void append_tenths(std::string& out, int64_t t) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* at = end;
  // Digits from the right: the tenth (when not 0) after a point, then the
  // whole part, then the sign.
  uint64_t u = t < 0 ? 0 - static_cast<uint64_t>(t) : static_cast<uint64_t>(t);
  if (u % 10 != 0) {
    *--at = static_cast<char>('0' + u % 10);
    *--at = '.';
  }
  u /= 10;
  do {
    *--at = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (t < 0) *--at = '-';
  out.append(at, static_cast<size_t>(end - at));
}

void append_number(std::string& out, double v) { append_tenths(out, tenths(v)); }

void append_stroke(std::string& out, const LineStyle& s) {
  out += " opacity=\"";
  out += std::to_string(s.opacity).substr(0, s.opacity == 1 ? 1 : 3);
  out += "\" stroke=\"";
  out += colour_hex_upper(s.colour);
  out += "\" stroke-width=\"";
  append_number(out, s.width);
  out += '"';
}

void append_line(std::string& out, double x1, double y1, double x2, double y2, const LineStyle& s) {
  out += "<line";
  append_stroke(out, s);
  out += " x1=\"";
  append_number(out, x1);
  out += "\" y1=\"";
  append_number(out, y1);
  out += "\" x2=\"";
  append_number(out, x2);
  out += "\" y2=\"";
  append_number(out, y2);
  out += "\"/>\n";
}

void append_escaped_text(std::string& out, const std::string& text) {
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
}

// A "nice" step (1, 2 or 5 times a power of ten) giving at most `keys`
// key points from 0 to span.
double nice_step(double span, int keys) {
  const double raw = span / std::max(1, keys - 1);
  if (!(raw > 0) || !std::isfinite(raw)) return 1;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  for (double f : {1.0, 2.0, 5.0, 10.0}) {
    if (f * magnitude >= raw * (1 - 1e-12)) return f * magnitude;
  }
  return 10 * magnitude;
}

// Light lines between two bold ones about 8 pixels apart, at most `limit`.
int light_lines_between(double pixels, int limit) {
  const int parts = static_cast<int>(std::floor(std::fabs(pixels) / 8.0));
  return std::clamp(parts - 1, 0, limit);
}

}  // namespace

SvgSurface::SvgSurface(uint32_t width, uint32_t height, size_t capacity_hint)
    : width_(width), height_(height), fonts_("sans-serif") {
  svg_.reserve(std::min(capacity_hint, kMaxReserve));
  const std::string w = std::to_string(width), h = std::to_string(height);
  svg_ += "<svg width=\"" + w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w + " " + h +
          "\" xmlns=\"http://www.w3.org/2000/svg\">\n";
}

PlotStatus SvgSurface::usable() const {
  if (presented_) return std::string("the document is already finished");
  return {};
}

void SvgSurface::fill(Rgb colour) {
  if (presented_) return;
  svg_ += "<rect x=\"0\" y=\"0\" width=\"" + std::to_string(width_) + "\" height=\"" + std::to_string(height_) +
          "\" fill=\"" + colour_hex_upper(colour) + "\" stroke=\"none\"/>\n";
}

PlotArea SvgSurface::area(double x, double y, double width, double height) {
  return PlotArea{this, x, y, width, height};
}

Result<std::string, PlotError> SvgSurface::present() {
  if (auto ok = usable(); !ok) return PlotError{ok.error()};
  presented_ = true;
  svg_ += "</svg>\n";
  return std::move(svg_);
}

PlotStatus PlotArea::draw_text(const std::string& text, double tx, double ty, const FontStyle& font,
                               TextAnchor anchor) const {
  if (auto ok = surface->usable(); !ok) return ok;
  if (font.family != "sans-serif") return "no font found for the family \"" + font.family + "\"";
  auto extent = surface->fonts().measure(text, font.size);
  if (!extent) return extent.error();
  double left = x + tx, baseline = y + ty + extent->ascent;
  if (anchor == TextAnchor::centre) {
    left -= extent->width / 2;
    baseline = y + ty + (extent->ascent - extent->descent) / 2;
  }
  std::string& out = surface->text();
  out += "<text x=\"";
  append_number(out, left);
  out += "\" y=\"";
  append_number(out, baseline);
  out += "\" font-family=\"" + font.family + "\" font-size=\"";
  append_number(out, font.size);
  out += "\" fill=\"" + colour_hex_upper(font.colour) + "\">";
  append_escaped_text(out, text);
  out += "</text>\n";
  return {};
}

PlotStatus PlotArea::draw_filled_rect(double x0, double y0, double x1, double y1, Rgb colour) const {
  if (auto ok = surface->usable(); !ok) return ok;
  std::string& out = surface->text();
  out += "<rect x=\"";
  append_number(out, x + std::min(x0, x1));
  out += "\" y=\"";
  append_number(out, y + std::min(y0, y1));
  out += "\" width=\"";
  append_number(out, std::fabs(x1 - x0));
  out += "\" height=\"";
  append_number(out, std::fabs(y1 - y0));
  out += "\" fill=\"" + colour_hex_upper(colour) + "\" stroke=\"none\"/>\n";
  return {};
}

PlotStatus PlotArea::draw_path(Point a, Point b, const LineStyle& style) const {
  if (auto ok = surface->usable(); !ok) return ok;
  append_line(surface->text(), x + a.x, y + a.y, x + b.x, y + b.y, style);
  return {};
}

Chart::Chart(const PlotArea& area, const ChartLayout& layout) : area_(area), layout_(layout) {
  left_ = area.x + layout.margin_left + layout.label_left;
  right_ = area.x + area.width - layout.margin_right - layout.label_right;
  top_ = area.y + layout.margin_top + layout.label_top;
  bottom_ = area.y + area.height - layout.margin_bottom - layout.label_bottom;
}

Result<Chart, std::string> Chart::build(const PlotArea& area, const ChartLayout& layout) {
  if (auto ok = area.surface->usable(); !ok) return ok.error();
  for (double v : {layout.x_from, layout.x_to, layout.y_from, layout.y_to}) {
    if (!std::isfinite(v)) return std::string("the value range is not finite");
  }
  return Chart(area, layout);
}

PlotStatus Chart::draw_mesh(const MeshStyle& style) const {
  if (auto ok = area_.surface->usable(); !ok) return ok;
  std::string& out = area_.surface->text();
  // x: key points evenly over the range, so they meet the time labels.
  std::vector<double> xs;
  const int xk = std::max(2, style.x_keys);
  for (int k = 0; k < xk; ++k) xs.push_back(left_ + (right_ - left_) * k / (xk - 1));
  // y: round values from the bottom of the range.
  std::vector<double> ys;
  double step = nice_step(layout_.y_to - layout_.y_from, std::max(2, style.y_keys));
  // Counts go in whole steps, so no two labels round to the same number.
  if (style.whole_y_steps) step = std::max(1.0, std::ceil(step));
  for (int k = 0;; ++k) {
    const double v = layout_.y_from + k * step;
    if (v > layout_.y_to + step * 1e-9 || k > 1000) break;
    ys.push_back(v);
  }
  for (size_t k = 0; k + 1 < xs.size(); ++k) {
    const int lights = light_lines_between(xs[k + 1] - xs[k], style.max_light_lines);
    for (int j = 1; j <= lights; ++j) {
      const double x = xs[k] + (xs[k + 1] - xs[k]) * j / (lights + 1);
      append_line(out, x, top_, x, bottom_, style.light);
    }
  }
  for (size_t k = 0; k + 1 < ys.size(); ++k) {
    const double y0 = py(ys[k]), y1 = py(ys[k + 1]);
    const int lights = light_lines_between(y1 - y0, style.max_light_lines);
    for (int j = 1; j <= lights; ++j) {
      const double y = y0 + (y1 - y0) * j / (lights + 1);
      append_line(out, left_, y, right_, y, style.light);
    }
  }
  for (double x : xs) append_line(out, x, top_, x, bottom_, style.bold);
  for (double v : ys) append_line(out, left_, py(v), right_, py(v), style.bold);
  // Only the left label area has room: the y axis, its ticks and labels.
  if (layout_.label_left > 0) {
    append_line(out, left_, top_, left_, bottom_, style.axis);
    for (double v : ys) {
      const double y = py(v);
      append_line(out, left_ - 5, y, left_, y, style.axis);
      if (!style.y_label) continue;
      const std::string label = style.y_label(v);
      auto extent = area_.surface->fonts().measure(label, style.label.size);
      if (!extent) return extent.error();
      const double tx = left_ - 8 - extent->width - area_.x;
      const double ty = y - (extent->ascent + extent->descent) / 2 - area_.y;
      if (auto ok = area_.draw_text(label, tx, ty, style.label, TextAnchor::top_left); !ok) return ok;
    }
  }
  return {};
}

PlotStatus Chart::draw_line_series(const std::vector<Point>& points, const LineStyle& style) const {
  LineWriter line(*this, false);
  line.path_.reserve(std::min<size_t>(points.size(), 4096));
  for (const Point& p : points) line.add(p);
  return line.finish(style);
}

// Points in tenths of a pixel; repeats and the inner points of straight
// horizontal or vertical runs draw nothing and are left out. When folding,
// so are the inner points of a zigzag within one column of tenths (a limit
// that changes every minute of a year), past the column's first and last
// point and its highest and lowest.
void Chart::LineWriter::add(Point p) {
  add_tenths(p);
  if (fold_) fold_column();
}

// The last point's column of tenths folded once it holds five or more:
// the same pixels are drawn by its first point, its lowest and highest,
// and its last.
void Chart::LineWriter::fold_column() {
  using Tenths = std::pair<int64_t, int64_t>;
  fold_last_column(path_, [](const Tenths& q) { return q.first; }, [](const Tenths& q) { return q.second; });
}

void Chart::LineWriter::add_tenths(Point p) {
  const double x = chart_->px(p.x), y = chart_->py(p.y);
  if (!std::isfinite(x) || !std::isfinite(y)) return;
  const std::pair<int64_t, int64_t> q{tenths(x), tenths(y)};
  if (!path_.empty() && path_.back() == q) return;
  if (path_.size() >= 2) {
    const auto& a = path_[path_.size() - 2];
    const auto& b = path_.back();
    const bool along_x =
        a.second == b.second && b.second == q.second && (b.first - a.first > 0) == (q.first - b.first > 0);
    const bool along_y =
        a.first == b.first && b.first == q.first && (b.second - a.second > 0) == (q.second - b.second > 0);
    if (along_x || along_y) {
      path_.back() = q;
      return;
    }
  }
  path_.push_back(q);
}

PlotStatus Chart::LineWriter::finish(const LineStyle& style) {
  if (auto ok = chart_->area_.surface->usable(); !ok) return ok;
  if (path_.empty()) return {};
  std::string& out = chart_->area_.surface->text();
  out += "<polyline fill=\"none\"";
  append_stroke(out, style);
  out += " points=\"";
  for (size_t i = 0; i < path_.size(); ++i) {
    if (i > 0) out += ' ';
    append_tenths(out, path_[i].first);
    out += ',';
    append_tenths(out, path_[i].second);
  }
  out += "\"/>\n";
  return {};
}

PlotStatus Chart::draw_path(Point a, Point b, const LineStyle& style) const {
  if (auto ok = area_.surface->usable(); !ok) return ok;
  append_line(area_.surface->text(), px(a.x), py(a.y), px(b.x), py(b.y), style);
  return {};
}

}  // namespace tessorim::chart
