#include "chart/chart_output.hpp"

#include <cairo.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <librsvg/rsvg.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <utility>

#include "chart/chart_dimensions.hpp"
#include "chart/html_chart.hpp"
#include "chart/svg_chart.hpp"
#include "core/files.hpp"

namespace tessorim::chart {

namespace {

// Cairo image surfaces stop at this many pixels a side; taller charts are
// drawn in bands of at most this height.
constexpr uint32_t kMaxBandRows = 32767;

// Asks the process's font configuration, the one the text shaper loads
// too, so the fonts are read once per run.
std::string first_installed(std::initializer_list<const char*> families) {
  FcConfig* config = FcConfigReference(nullptr);
  if (config == nullptr) return "";
  std::string found;
  for (const char* family : families) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_WIDTH, FC_WIDTH_NORMAL);
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* set = FcFontList(config, pattern, objects);
    const bool has = set != nullptr && set->nfont > 0;
    if (set != nullptr) FcFontSetDestroy(set);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    if (has) {
      found = family;
      break;
    }
  }
  FcConfigDestroy(config);
  return found;
}

struct HandleFree {
  void operator()(RsvgHandle* h) const { g_object_unref(h); }
};
struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

std::string take_gerror(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

uint32_t whole_pixels(double v) {
  if (!(v > 0)) return 0;
  const double up = std::ceil(v);
  return up >= 4294967295.0 ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(up);
}

// The stylesheet that maps the generic families onto the chosen ones; a
// rule outranks the documents' font-family attributes.
std::string family_stylesheet() {
  std::string css;
  const std::string sans = sans_serif_family();
  const std::string mono = monospace_family();
  if (!sans.empty())
    css += "*[font-family=\"sans-serif\"] { font-family: \"" + sans + "\"; }\n";
  if (!mono.empty())
    css += "*[font-family=\"monospace\"] { font-family: \"" + mono + "\"; }\n";
  return css;
}

// The PNG encoder, writing into a byte string. libpng reports errors by
// longjmp, so this frame holds nothing that needs a destructor.
struct PngSink {
  std::string* out;
  char message[256];
};

void png_write_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->append(reinterpret_cast<const char*>(data), length);
}
void png_flush_bytes(png_structp) {}
void png_fail(png_structp png, png_const_charp text) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof sink->message, "%s", text != nullptr ? text : "libpng error");
  png_longjmp(png, 1);
}
void png_warn(png_structp, png_const_charp) {}

class PngEncoder {
 public:
  PngEncoder(std::string& out, uint32_t width, uint32_t height) : sink_{&out, {0}}, width_(width), height_(height) {}
  ~PngEncoder() {
    if (png_ != nullptr) png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
  }
  // The header; false with error() set on failure.
  bool start() {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink_, png_fail, png_warn);
    if (png_ == nullptr) return fail_with("cannot create the PNG writer");
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr) return fail_with("cannot create the PNG header");
    if (setjmp(png_jmpbuf(png_))) return false;
    png_set_write_fn(png_, &sink_, png_write_bytes, png_flush_bytes);
    png_set_IHDR(png_, info_, width_, height_, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png_, info_);
    return true;
  }
  bool row(const uint8_t* rgba) {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_write_row(png_, const_cast<png_bytep>(rgba));
    return true;
  }
  bool finish() {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_write_end(png_, nullptr);
    return true;
  }
  std::string error() const { return sink_.message; }

 private:
  bool fail_with(const char* text) {
    std::snprintf(sink_.message, sizeof sink_.message, "%s", text);
    return false;
  }
  PngSink sink_;
  uint32_t width_, height_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// One row of a cairo ARGB32 surface (premultiplied, native order) as
// straight RGBA bytes.
void unpremultiply_row(const uint32_t* in, uint8_t* out, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) {
    const uint32_t p = in[x];
    const uint32_t a = p >> 24;
    uint8_t* o = out + 4 * static_cast<size_t>(x);
    if (a == 0) {
      o[0] = o[1] = o[2] = o[3] = 0;
      continue;
    }
    const uint32_t r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
    if (a == 255) {
      o[0] = static_cast<uint8_t>(r);
      o[1] = static_cast<uint8_t>(g);
      o[2] = static_cast<uint8_t>(b);
    } else {
      o[0] = static_cast<uint8_t>(std::min<uint32_t>(255, (r * 255 + a / 2) / a));
      o[1] = static_cast<uint8_t>(std::min<uint32_t>(255, (g * 255 + a / 2) / a));
      o[2] = static_cast<uint8_t>(std::min<uint32_t>(255, (b * 255 + a / 2) / a));
    }
    o[3] = static_cast<uint8_t>(a);
  }
}

// The document with its root element resized to rows [top, top + rows)
// of the whole width: its size attributes and view box are replaced, the
// view box cut from the original one (or from the pixel size without one).
std::string band_document(const std::string& svg, uint32_t width, uint32_t height, uint32_t top, uint32_t rows) {
  const size_t open = svg.find("<svg");
  const size_t close = open == std::string::npos ? std::string::npos : svg.find('>', open);
  if (close == std::string::npos) return svg;
  std::string tag = svg.substr(open, close - open);
  double vx = 0, vy = 0, vw = width, vh = height;
  static const std::regex view_box(R"re(\sviewBox\s*=\s*"([^"]*)")re");
  std::smatch m;
  if (std::regex_search(tag, m, view_box)) {
    std::istringstream numbers(std::regex_replace(m[1].str(), std::regex(","), " "));
    double x, y, w, h;
    if (numbers >> x >> y >> w >> h) vx = x, vy = y, vw = w, vh = h;
  }
  for (const char* name : {"width", "height", "viewBox"})
    tag = std::regex_replace(tag, std::regex(std::string(R"re(\s)re") + name + R"re(\s*=\s*"[^"]*")re"), "");
  const bool self_closing = !tag.empty() && tag.back() == '/';
  if (self_closing) tag.pop_back();
  const double scale = vh / height;
  char attrs[256];
  std::snprintf(attrs, sizeof attrs, " width=\"%u\" height=\"%u\" viewBox=\"%.17g %.17g %.17g %.17g\"", width, rows,
                vx, vy + top * scale, vw, rows * scale);
  tag += attrs;
  if (self_closing) tag += '/';
  return svg.substr(0, open) + tag + svg.substr(close);
}

}  // namespace

std::string sans_serif_family() {
  return first_installed({"DejaVu Sans", "Liberation Sans", "Droid Sans", "Noto Sans", "Arial", "Helvetica"});
}

std::string monospace_family() {
  return first_installed({"DejaVu Sans Mono", "Liberation Mono", "Source Code Pro", "Noto Sans Mono", "Courier New"});
}

OutputResult<std::string> svg_to_png(const std::string& svg) {
  GError* gerror = nullptr;
  std::unique_ptr<RsvgHandle, HandleFree> handle(
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &gerror));
  if (!handle) return OutputError{"Failed to parse SVG for PNG conversion", {take_gerror(gerror)}};
  const std::string css = family_stylesheet();
  if (!css.empty() &&
      !rsvg_handle_set_stylesheet(handle.get(), reinterpret_cast<const guint8*>(css.data()), css.size(), &gerror))
    return OutputError{"Failed to parse SVG for PNG conversion", {take_gerror(gerror)}};

  double w = 0, h = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &w, &h)) w = h = 0;
  const uint32_t width = whole_pixels(w), height = whole_pixels(h);
  if (auto ok = check_chart_dimensions(width, height); !ok) return OutputError{ok.error().text(), {}};

  const uint32_t band_rows = std::min(height, kMaxBandRows);
  std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(band_rows)));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return OutputError{"Failed to create pixmap", {}};

  std::string png;
  PngEncoder encoder(png, width, height);
  if (!encoder.start()) return OutputError{"Failed to encode PNG", {encoder.error()}};
  std::vector<uint8_t> row(static_cast<size_t>(width) * 4);
  for (uint32_t top = 0; top < height; top += band_rows) {
    const uint32_t rows = std::min(band_rows, height - top);
    // The rasteriser refuses a viewport taller than a surface, so a taller
    // document is drawn band by band, each band a copy of the document
    // whose root element shows only that band's rows.
    std::unique_ptr<RsvgHandle, HandleFree> band_handle;
    RsvgHandle* drawn = handle.get();
    if (rows != height) {
      const std::string band = band_document(svg, width, height, top, rows);
      band_handle.reset(rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(band.data()), band.size(), &gerror));
      if (!band_handle) return OutputError{"Failed to parse SVG for PNG conversion", {take_gerror(gerror)}};
      if (!css.empty() && !rsvg_handle_set_stylesheet(band_handle.get(), reinterpret_cast<const guint8*>(css.data()),
                                                      css.size(), &gerror))
        return OutputError{"Failed to parse SVG for PNG conversion", {take_gerror(gerror)}};
      drawn = band_handle.get();
    }
    const RsvgRectangle viewport{0, 0, static_cast<double>(width), static_cast<double>(rows)};
    {
      std::unique_ptr<cairo_t, CairoFree> cr(cairo_create(surface.get()));
      cairo_set_operator(cr.get(), CAIRO_OPERATOR_CLEAR);
      cairo_paint(cr.get());
      cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
      if (!rsvg_handle_render_document(drawn, cr.get(), &viewport, &gerror))
        return OutputError{"Failed to render SVG for PNG conversion", {take_gerror(gerror)}};
    }
    cairo_surface_flush(surface.get());
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    for (uint32_t y = 0; y < rows; ++y) {
      unpremultiply_row(reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride), row.data(), width);
      if (!encoder.row(row.data())) return OutputError{"Failed to encode PNG", {encoder.error()}};
    }
  }
  if (!encoder.finish()) return OutputError{"Failed to encode PNG", {encoder.error()}};
  return png;
}

OutputResult<void> write_chart_file(const std::string& path, std::string_view bytes, const std::string& open_error,
                                    const std::string& write_error) {
  // The mode (and, for root, the owner) of the regular file being
  // replaced; a link or a missing file gives a new file's mode.
  ReplaceOptions options;
  options.create_mode = 0666;
  struct stat old {};
  const bool exists = ::lstat(path.c_str(), &old) == 0;
  // A pipe or a character device (a FIFO, a terminal, /dev/null) takes the
  // chart as it is: renaming a file over it would leave its reader with
  // nothing and, for root, take the device node away from the whole host.
  // A link to one is followed only when the caller owns the link itself
  // (as root owns /dev/stdout); anyone else's link is replaced as before.
  const auto takes_bytes = [](const struct stat& st) { return S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode); };
  struct stat target {};
  const bool own_link =
      exists && S_ISLNK(old.st_mode) && old.st_uid == ::geteuid() && ::stat(path.c_str(), &target) == 0;
  // The caller's own link to the file on its standard output or error
  // ("-o /dev/stdout > chart.png") gets the chart through that descriptor,
  // at its offset and with its append mode, as the shell set them up.
  if (own_link && S_ISREG(target.st_mode)) {
    for (const int standard : {STDOUT_FILENO, STDERR_FILENO}) {
      struct stat open_file {};
      if (::fstat(standard, &open_file) != 0 || open_file.st_dev != target.st_dev || open_file.st_ino != target.st_ino)
        continue;
      auto written = write_all(standard, bytes);
      if (!written.ok()) return OutputError{write_error, {written.error().display()}};
      return {};
    }
  }
  if ((own_link && takes_bytes(target)) || (exists && takes_bytes(old))) {
    const int follow = S_ISLNK(old.st_mode) ? 0 : O_NOFOLLOW;
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | follow));
    if (!fd.open()) return OutputError{open_error, {IoError::from_errno(errno).display()}};
    auto written = write_all(fd.get(), bytes);
    if (!written.ok()) return OutputError{write_error, {written.error().display()}};
    return {};
  }
  if (exists && S_ISREG(old.st_mode)) {
    options.mode = old.st_mode;
    if (::geteuid() == 0) options.owner = std::pair(old.st_uid, old.st_gid);
    options.owner_failure = OwnerFailure::Ignored;
  }
  options.sync = true;
  options.unique_prefix = "." + std::filesystem::path(path).filename().string() + ".tmp-";
  auto replaced = tessorim::replace_file(path, bytes, options);
  if (!replaced.ok()) {
    const ReplaceError& e = replaced.error();
    return OutputError{e.step == ReplaceStep::Create ? open_error : write_error, {e.error.display()}};
  }
  return {};
}

OutputResult<void> write_png_file(const std::string& svg, const std::string& path) {
  auto png = svg_to_png(svg);
  if (!png.ok()) return std::move(png).error();
  return write_chart_file(path, png.value(), "Failed to create " + path, "Failed to write " + path);
}

OutputResult<void> write_chart(const ChartRows& rows, const std::vector<VexHistoryRow>& vex_rows,
                               const ChartOptions& options, const std::string& path) {
  if (options.format == OutputFormat::html) {
    const std::string page = render_html_chart(rows, options);
    const std::string message = "Failed to write HTML to " + path;
    return write_chart_file(path, page, message, message);
  }
  auto svg = render_svg_chart(rows, vex_rows, options);
  if (!svg.ok()) return OutputError{svg.error().display(), {}};
  if (options.format == OutputFormat::png) return write_png_file(svg.value(), path);
  const std::string message = "Failed to write SVG to " + path;
  return write_chart_file(path, svg.value(), message, message);
}

}  // namespace tessorim::chart
