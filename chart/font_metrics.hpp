// Text extents for the SVG plotter: the face the system's font
// configuration answers for a family, measured with FreeType.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace tessorim::chart {

struct TextExtent {
  double width = 0;
  double ascent = 0;   // above the baseline
  double descent = 0;  // below the baseline, positive
};

// One font family, looked up on first use. Each object reads the font
// configuration afresh (FONTCONFIG_FILE included), so a chart always
// measures with the fonts configured when it is drawn.
class FontMetrics {
 public:
  explicit FontMetrics(std::string family);
  ~FontMetrics();
  FontMetrics(const FontMetrics&) = delete;
  FontMetrics& operator=(const FontMetrics&) = delete;

  // The extent of `text` at `size` pixels; the error text says why the
  // font could not be found or read.
  Result<TextExtent, std::string> measure(const std::string& text, double size);

 private:
  struct Face;
  Result<void, std::string> load();

  std::string family_;
  std::unique_ptr<Face> face_;
  std::string failure_;  // kept: a font that failed once fails every step
};

}  // namespace tessorim::chart
