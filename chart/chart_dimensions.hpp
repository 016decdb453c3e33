// The pixel budget of a chart image.
#pragma once

#include <cstdint>

#include "core/error.hpp"

namespace tessorim::chart {

// Largest chart image in pixels: 256 MiB at four bytes a pixel.
inline constexpr uint64_t kMaxChartPixels = 67108864;

// Refuses a zero side or an image over the pixel budget; the Chart error's
// text names the size (and the MiB it would take).
Status check_chart_dimensions(uint32_t width, uint32_t height);

}  // namespace tessorim::chart
