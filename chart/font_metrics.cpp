/*
 * Measures text without drawing it. Fontconfig picks a font file for the family, FreeType opens
 * it, and a text's width is the sum of its characters' advances, with no kerning. The first
 * measure calls load, and either the face or the error text is kept for later calls. Advances are
 * cached in em and multiplied by the size at the end, so one face serves every size.
 */
#include "chart/font_metrics.hpp"

#include <unordered_map>
#include <vector>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

namespace tessorim::chart {

struct FontMetrics::Face {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  double units_per_em = 1000;
  double ascender = 0;
  double descender = 0;
  std::array<double, 128> ascii{};  // advances in em, -1 until looked up
  std::unordered_map<uint32_t, double> other;

  // The face goes first, because closing the library also destroys the faces opened from it.
  // Either may be null when load gives up midway.
  ~Face() {
    if (face != nullptr) FT_Done_Face(face);
    if (library != nullptr) FT_Done_FreeType(library);
  }

  double advance(uint32_t code) {
    double* slot = code < 128 ? &ascii[code] : nullptr;
    // A cached 0 is a valid answer; only a negative entry means not looked up yet.
    if (slot != nullptr && *slot >= 0) return *slot;
    if (slot == nullptr) {
      auto it = other.find(code);
      if (it != other.end()) return it->second;
    }
    FT_Fixed units = 0;
    const FT_UInt glyph = FT_Get_Char_Index(face, code);
    // Unscaled advances come in font units, so no pixel size has to be set: 1024 units at 2048 per
    // em is 0.5. A failed lookup counts as width 0 and is cached as such.
    if (FT_Get_Advance(face, glyph, FT_LOAD_NO_SCALE, &units) != 0) units = 0;
    const double em = static_cast<double>(units) / units_per_em;
    if (slot != nullptr) {
      *slot = em;
    } else {
      other.emplace(code, em);
    }
    return em;
  }
};

namespace {

// The next code point of UTF-8 text; a stray byte stands for itself.
uint32_t next_code_point(const std::string& s, size_t& i) {
  // At least one byte is consumed per call, which is what ends the loop in measure.
  const auto c = static_cast<unsigned char>(s[i++]);
  int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
  uint32_t code = extra == 3 ? c & 0x07 : extra == 2 ? c & 0x0f : extra == 1 ? c & 0x1f : c;
  // Bytes C3 A9 give 3, then 3 * 64 + 41 = 233. A sequence cut short stops at the first byte that
  // doesn't continue it, and that byte starts the next code point.
  while (extra-- > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) {
    code = (code << 6) | (static_cast<unsigned char>(s[i++]) & 0x3f);
  }
  return code;
}

// Frees whatever load had obtained, on each of its return paths.
struct FcHandles {
  FcConfig* config = nullptr;
  FcPattern* pattern = nullptr;
  FcPattern* match = nullptr;
  ~FcHandles() {
    if (match != nullptr) FcPatternDestroy(match);
    if (pattern != nullptr) FcPatternDestroy(pattern);
    if (config != nullptr) FcConfigDestroy(config);
  }
};

}  // namespace

FontMetrics::FontMetrics(std::string family) : family_(std::move(family)) {}
// Defined here because destroying face_ needs the complete Face.
FontMetrics::~FontMetrics() = default;

Result<void, std::string> FontMetrics::load() {
  FcHandles fc;
  fc.config = FcInitLoadConfigAndFonts();
  if (fc.config == nullptr) return std::string("cannot read the font configuration");
  fc.pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family_.c_str()));
  if (fc.pattern == nullptr) return "cannot parse the font name \"" + family_ + "\"";
  // Both substitutions must run before the match, which expects a completed pattern.
  FcConfigSubstitute(fc.config, fc.pattern, FcMatchPattern);
  FcDefaultSubstitute(fc.pattern);
  FcResult result = FcResultNoMatch;
  fc.match = FcFontMatch(fc.config, fc.pattern, &result);
  FcChar8* file = nullptr;
  if (fc.match == nullptr || FcPatternGetString(fc.match, FC_FILE, 0, &file) != FcResultMatch || file == nullptr) {
    return "no font found for the family \"" + family_ + "\"";
  }
  // A font file can hold several faces; the index says which one was matched.
  int index = 0;
  if (FcPatternGetInteger(fc.match, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
  auto face = std::make_unique<Face>();
  // The array starts as zeros, which advance would take for cached widths.
  face->ascii.fill(-1);
  if (FT_Init_FreeType(&face->library) != 0) return std::string("cannot start the font library");
  const std::string path(reinterpret_cast<const char*>(file));
  if (FT_New_Face(face->library, path.c_str(), index, &face->face) != 0) {
    return "cannot read the font file " + path + " for the family \"" + family_ + "\"";
  }
  face->units_per_em = face->face->units_per_EM > 0 ? face->face->units_per_EM : 1000;
  face->ascender = face->face->ascender / face->units_per_em;
  // FreeType gives the descender as negative below the baseline; TextExtent wants it positive.
  face->descender = -face->face->descender / face->units_per_em;
  // Set only once everything is read, so a non-null face_ is ready to use.
  face_ = std::move(face);
  return {};
}

Result<TextExtent, std::string> FontMetrics::measure(const std::string& text, double size) {
  if (face_ == nullptr) {
    if (!failure_.empty()) return failure_;
    auto loaded = load();
    if (!loaded) {
      failure_ = loaded.error();
      return failure_;
    }
  }
  double em = 0;
  for (size_t i = 0; i < text.size();) em += face_->advance(next_code_point(text, i));
  return TextExtent{em * size, face_->ascender * size, face_->descender * size};
}

}  // namespace tessorim::chart
