// A small SVG plotter: a W by H surface that writes SVG into one string,
// panel areas, Cartesian charts with margins and label areas, a value grid,
// line series, paths, text and rectangles.
//
// Forms other code rewrites by text: every grid line carries
// stroke="#C8C8C8" stroke-width="1" (and nothing else does), colours are
// "#" and six upper-case hex digits, and the document ends with its one
// "</svg>". Failures are the plotter's own description as text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chart/font_metrics.hpp"
#include "chart/palettes.hpp"
#include "chart/simplify.hpp"

namespace tessorim::chart {

using PlotStatus = Result<void, std::string>;

// A failure of the plotter where its result is itself text.
struct PlotError {
  std::string text;
};

struct LineStyle {
  Rgb colour;
  double opacity = 1;
  double width = 1;
};

struct FontStyle {
  std::string family = "sans-serif";
  double size = 10;
  Rgb colour;
};

enum class TextAnchor { top_left, centre };

class SvgSurface;

// A rectangle of the surface in document pixels; drawing on it takes
// pixels relative to its top-left corner.
struct PlotArea {
  SvgSurface* surface = nullptr;
  double x = 0, y = 0, width = 0, height = 0;

  PlotStatus draw_text(const std::string& text, double x, double y, const FontStyle& font, TextAnchor anchor) const;
  PlotStatus draw_filled_rect(double x0, double y0, double x1, double y1, Rgb colour) const;
  PlotStatus draw_path(Point a, Point b, const LineStyle& style) const;
};

class SvgSurface {
 public:
  // `capacity_hint` bytes are reserved for the text (capped).
  SvgSurface(uint32_t width, uint32_t height, size_t capacity_hint);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  void fill(Rgb colour);
  PlotArea area(double x, double y, double width, double height);
  // The finished document; drawing after it fails.
  Result<std::string, PlotError> present();

  // Used by the areas and charts drawn on this surface.
  PlotStatus usable() const;
  std::string& text() { return svg_; }
  FontMetrics& fonts() { return fonts_; }

 private:
  uint32_t width_, height_;
  std::string svg_;
  FontMetrics fonts_;
  bool presented_ = false;
};

struct ChartLayout {
  double margin_top = 0, margin_bottom = 0, margin_left = 0, margin_right = 0;
  double label_top = 0, label_bottom = 0, label_left = 0, label_right = 0;
  double x_from = 0, x_to = 1;
  double y_from = 0, y_to = 1;
};

struct MeshStyle {
  int x_keys = 9;
  int y_keys = 5;
  int max_light_lines = 10;  // per bold interval, on each axis
  LineStyle bold{{200, 200, 200}, 0.6, 1};
  LineStyle light{{200, 200, 200}, 0.3, 1};
  LineStyle axis{{0, 0, 0}, 1, 1};
  FontStyle label{"sans-serif", 10, {80, 80, 80}};
  std::function<std::string(double)> y_label;  // empty: no y labels
  bool whole_y_steps = false;  // y key points on whole numbers only (counts)
};

// A Cartesian chart on a plot area: maps values to the pixels of its
// plotting area (the area less its margins and label areas).
class Chart {
 public:
  static Result<Chart, std::string> build(const PlotArea& area, const ChartLayout& layout);

  double px(double x) const {  // document pixels
    const double span = layout_.x_to - layout_.x_from;
    return span == 0 ? left_ : left_ + (x - layout_.x_from) / span * (right_ - left_);
  }
  double py(double y) const {
    const double span = layout_.y_to - layout_.y_from;
    return span == 0 ? bottom_ : bottom_ - (y - layout_.y_from) / span * (bottom_ - top_);
  }
  double plot_left() const { return left_; }
  double plot_right() const { return right_; }
  double plot_top() const { return top_; }
  double plot_bottom() const { return bottom_; }

  // Bold lines at the key points, light lines between them, and the axes
  // and their labels in the label areas that have room (here: y on the left).
  PlotStatus draw_mesh(const MeshStyle& style) const;
  // A polyline through value points; non-finite points are left out.
  PlotStatus draw_line_series(const std::vector<Point>& points, const LineStyle& style) const;

  // The same polyline from points handed over one at a time, for long
  // lines not worth holding as a list. With `fold_columns` a zigzag within
  // one column of tenths of a pixel keeps only the points that draw (see
  // LineWriter::add), so a line of a year's minutes stays as small as the
  // picture.
  class LineWriter {
   public:
    void add(Point p);
    PlotStatus finish(const LineStyle& style);

   private:
    friend class Chart;
    LineWriter(const Chart& chart, bool fold_columns) : chart_(&chart), fold_(fold_columns) {}
    void add_tenths(Point p);
    void fold_column();
    const Chart* chart_;
    bool fold_;
    std::vector<std::pair<int64_t, int64_t>> path_;  // tenths of a pixel
  };
  LineWriter line_writer(bool fold_columns = false) const { return LineWriter(*this, fold_columns); }
  // A two-point path in value coordinates.
  PlotStatus draw_path(Point a, Point b, const LineStyle& style) const;

 private:
  Chart(const PlotArea& area, const ChartLayout& layout);
  PlotArea area_;
  ChartLayout layout_;
  double left_ = 0, right_ = 0, top_ = 0, bottom_ = 0;
};

}  // namespace tessorim::chart
