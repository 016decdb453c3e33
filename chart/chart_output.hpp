// PNG charts (the SVG chart rasterised on the host) and the writing of a
// rendered chart to its output file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chart/chart_options.hpp"
#include "chart/chart_series.hpp"
#include "core/error.hpp"

namespace tessorim::chart {

// A conversion or writing failure: a message over its causes (outermost
// first), the form the tools print.
struct OutputError {
  std::string message;
  std::vector<std::string> causes;
  friend bool operator==(const OutputError&, const OutputError&) = default;
};
template <typename T>
using OutputResult = Result<T, OutputError>;

// The family of each generic name the rasteriser uses: the first of its
// list that the font database has as a regular, normal-width, upright
// face, or empty (the database's own default stays).
std::string sans_serif_family();
std::string monospace_family();

// The SVG rasterised at its own size (rounded up to whole pixels) as an
// 8-bit RGBA PNG. Errors: "Failed to parse SVG for PNG conversion" (the
// reader's error as cause), the pixel-budget check's text, "Failed to
// create pixmap", "Failed to encode PNG" (the encoder's error as cause).
OutputResult<std::string> svg_to_png(const std::string& svg);

// Replaces the file at `path` with `bytes`: a new file in the same folder
// (created exclusively, links not followed) is written whole and renamed
// over the target, so a failure leaves the old file as it was and a link
// at the path is replaced rather than followed. The new file keeps the
// mode (and, for root, the owner) of the regular file it replaces, else
// 0666 less the umask. A FIFO or a character device at the path, or
// behind a link the caller owns (/dev/stdout for root), is written into
// instead. `open_error` heads a failure to reach the folder or
// create the file, `write_error` a failure to write or rename; both carry
// the system error as cause.
OutputResult<void> write_chart_file(const std::string& path, std::string_view bytes, const std::string& open_error,
                                    const std::string& write_error);

// svg_to_png, then the bytes into `path` ("Failed to create <path>",
// "Failed to write <path>"). A conversion failure touches no file.
OutputResult<void> write_png_file(const std::string& svg, const std::string& path);

// Renders in the options' format and writes the file: SVG ("Failed to
// write SVG to <path>"), PNG (write_png_file) or HTML ("Failed to write
// HTML to <path>"). A rendering error comes back as its text.
OutputResult<void> write_chart(const ChartRows& rows, const std::vector<VexHistoryRow>& vex_rows,
                               const ChartOptions& options, const std::string& path);

}  // namespace tessorim::chart
