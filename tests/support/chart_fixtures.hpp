// Chart test helpers: a font configuration holding only DejaVu (so text
// metrics do not depend on the machine), one without any font, history
// fixtures, and the rasterising of an SVG through rsvg-convert into RGB
// pixels read with libpng.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/history/history_types.hpp"

namespace tessorim::testing {

// A scratch folder removed at the end of the process's use of it.
class ChartScratch {
 public:
  ChartScratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessorim-chart-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? std::filesystem::path(made) : std::filesystem::path();
  }
  ~ChartScratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ChartScratch(const ChartScratch&) = delete;
  ChartScratch& operator=(const ChartScratch&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    const std::filesystem::path p = path_ / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p;
  }

 private:
  std::filesystem::path path_;
};

inline const ChartScratch& chart_scratch() {
  static ChartScratch scratch;
  return scratch;
}

inline std::string font_config_text(bool with_dejavu) {
  const std::string cache = (chart_scratch().path() / "font-cache").string();
  std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n";
  if (with_dejavu) {
    text += "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n";
    text += "  <alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer></alias>\n";
  }
  text += "  <cachedir>" + cache + "</cachedir>\n</fontconfig>\n";
  return text;
}

// Points FONTCONFIG_FILE at a configuration holding only DejaVu.
inline void pin_dejavu_fonts() {
  static const std::string path = chart_scratch().write("dejavu.conf", font_config_text(true)).string();
  ::setenv("FONTCONFIG_FILE", path.c_str(), 1);
}

// Points FONTCONFIG_FILE at a configuration that finds no font at all.
inline void use_no_fonts() {
  static const std::string path = chart_scratch().write("empty.conf", font_config_text(false)).string();
  ::setenv("FONTCONFIG_FILE", path.c_str(), 1);
}

// Sets TZ for the process and restores the old value when it goes.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// 2024-01-05 00:00 UTC.
inline constexpr int64_t kBusyDayStart = 1704412800;

// One row a minute over the day from kBusyDayStart, every limit positive.
// CPU starts at 12.5 % and wanders under its limit of 100; memory, IO,
// IOPS and processes are busy; entry processes stay idle; CPU and IO
// count faults now and then, the other kinds never.
inline std::vector<history::HistoryRow> busy_day_rows() {
  std::vector<history::HistoryRow> rows;
  for (int i = 0; i < 1440; ++i) {
    history::HistoryRow r;
    r.id = 1001;
    r.time_bucket = kBusyDayStart + i * 60;
    r.time_end = r.time_bucket + 60;
    r.aCPU = i == 0 ? 12.5 : 30 + 20 * ((i * 37) % 100) / 100.0;
    r.lCPU = 100;
    r.CPUf = i % 97 == 5 ? 3 : 0;
    r.aVMem = 100000 + (i % 50) * 1000;
    r.lVMem = 262144;
    r.aPMem = 50000 + (i % 60) * 500;
    r.lPMem = 262144;
    r.aIO = 1048576.0 * (1 + (i % 30));
    r.lIO = 1048576.0 * 40;
    r.IOf = i % 311 == 7 ? 1 : 0;
    r.aIOPS = 100 + (i % 20);
    r.lIOPS = 1024;
    r.aEP = 0;
    r.lEP = 20;
    r.aNproc = 5 + i % 7;
    r.lNproc = 100;
    r.anyF = r.CPUf + r.IOf;
    rows.push_back(r);
  }
  return rows;
}

// 2024-01-01 00:00 UTC, the first day of a leap year.
inline constexpr int64_t kQuietYearStart = 1704067200;
inline constexpr int64_t kQuietYearDays = 366;

// The first minute of each of the thirteen CPU peaks of quiet_year_rows():
// noon of every 28th day from the 15th.
inline std::vector<int64_t> quiet_year_peaks() {
  std::vector<int64_t> out;
  for (int64_t k = 0; k < 13; ++k) out.push_back(kQuietYearStart + (14 + 28 * k) * 86400 + 12 * 3600);
  return out;
}

// One row a minute over 366 days: CPU is noise between 0 and 5 % under a
// limit of 100, but for five minutes at 90 % at each of the thirteen
// peaks; the other kinds are idle, without limits or faults.
inline std::vector<history::HistoryRow> quiet_year_rows() {
  const std::vector<int64_t> peaks = quiet_year_peaks();
  std::vector<history::HistoryRow> rows(static_cast<size_t>(kQuietYearDays * 1440));
  uint32_t seed = 11;
  size_t next_peak = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    history::HistoryRow& r = rows[i];
    r.id = 1001;
    r.time_bucket = kQuietYearStart + static_cast<int64_t>(i) * 60;
    r.time_end = r.time_bucket + 60;
    seed = seed * 1664525u + 1013904223u;
    r.aCPU = 5.0 * static_cast<double>(seed >> 8) / 16777216.0;
    if (next_peak < peaks.size() && r.time_bucket >= peaks[next_peak]) {
      if (r.time_bucket < peaks[next_peak] + 300) {
        r.aCPU = 90;
      } else {
        ++next_peak;
      }
    }
    r.lCPU = 100;
  }
  return rows;
}

// The option JSON an HTML chart page hands to its chart number i.
inline std::string panel_option_text(const std::string& page, int i) {
  const std::string mark = "c" + std::to_string(i) + ".setOption(";
  const size_t at = page.find(mark);
  if (at == std::string::npos) return "";
  const size_t start = at + mark.size();
  return page.substr(start, page.find(");\n", start) - start);
}

// An RGB picture.
struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;  // width * height * 3
  const uint8_t* at(uint32_t x, uint32_t y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

// Reads a PNG file into RGB (alpha composited on white); nothing on failure.
inline std::optional<Picture> read_png(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  Picture pic;
  pic.width = image.width;
  pic.height = image.height;
  pic.rgb.resize(PNG_IMAGE_SIZE(image));
  png_color white{255, 255, 255};
  if (!png_image_finish_read(&image, &white, pic.rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return pic;
}

// Rasterises an SVG text with rsvg-convert; nothing when it fails.
inline std::optional<Picture> rasterise_svg(const std::string& svg, const std::string& name) {
  const auto svg_path = chart_scratch().write(name + ".svg", svg);
  const auto png_path = chart_scratch().path() / (name + ".png");
  const std::string command =
      "rsvg-convert -f png -o '" + png_path.string() + "' '" + svg_path.string() + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return read_png(png_path);
}

}  // namespace tessorim::testing
