/*
 * Accepts or refuses a chart size by its pixel count; the byte size is worked out only for the
 * refusal text.
 */
#include "chart/chart_dimensions.hpp"

#include <limits>
#include <string>

namespace tessorim::chart {

Status check_chart_dimensions(uint32_t width, uint32_t height) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (width == 0 || height == 0) {
    return CoreError::chart("chart dimensions must be non-zero (got " + size + ")");
  }
  // Widened first: in 32 bits, 65536 x 65536 would wrap to 0 and pass.
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  if (pixels <= kMaxChartPixels) return {};
  uint64_t bytes = 0;
  // Sides near the 32-bit limit overflow here, so the figure saturates rather than wraps.
  if (__builtin_mul_overflow(pixels, uint64_t{4}, &bytes)) bytes = std::numeric_limits<uint64_t>::max();
  return CoreError::chart("chart dimensions " + size + " would allocate " + std::to_string(bytes / 1048576) +
                          " MiB (max 256 MiB); reduce width/height");
}

}  // namespace tessorim::chart
