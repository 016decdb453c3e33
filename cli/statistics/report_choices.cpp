/*
 * Checks the words given to the report's choice options. validate_choice lower-cases the value and
 * looks for an exact match in the list it is handed. lower_text walks the UTF-8 text one code
 * point at a time: decode_at reads it, towlower_l maps it and encode writes it back.
 */
#include "cli/statistics/report_choices.hpp"

#include <locale.h>
#include <wctype.h>

#include <array>

namespace tessorim::statistics {

namespace {

// Words in these lists must be lower case: validate_choice compares them with a lowered value, so
// one with a capital could not match.
constexpr std::array<std::string_view, 8> kByFault = {"any", "cpu", "io", "iops", "ep", "nproc", "pmem", "vmem"};
constexpr std::array<std::string_view, 9> kByUsage = {"cpu",  "mysql_cpu", "io",   "mysql_io", "iops",
                                                      "ep",   "nproc",     "pmem", "vmem"};
constexpr std::array<std::string_view, 17> kOrderBy = {
    "any_faults", "cpu",        "mysql_cpu",   "io",        "mysql_io",     "iops",       "ep",
    "nproc",      "pmem",       "vmem",        "cpu_faults", "io_faults",   "iops_faults", "ep_faults",
    "nproc_faults", "pmem_faults", "vmem_faults"};

// The code point at `i` and its length, or none for an invalid sequence.
bool decode_at(std::string_view s, size_t i, char32_t& cp, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    cp = b;
    len = 1;
    return true;
  }
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07;
  } else {
    // Bytes 80 to C1 cannot start a valid sequence, and those from F5 up would lead past 10FFFF.
    return false;
  }
  if (i + len > s.size()) return false;
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Rejects a code point written with more bytes than it needs, such as E0 80 80 for 0, as well as
  // surrogates and values above 10FFFF.
  const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  return cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

// U+00E9 takes the two-byte branch and gives C3 A9.
void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The C library's Unicode case table, independent of the process locale.
locale_t unicode_ctype() {
  // Made once on first use and kept for the life of the process; it stays null when the system
  // cannot provide C.UTF-8.
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::span<const std::string_view> by_fault_choices() { return kByFault; }
std::span<const std::string_view> by_usage_choices() { return kByUsage; }
std::span<const std::string_view> order_by_choices() { return kOrderBy; }

std::string lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = unicode_ctype();
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t len = 1;
    if (!decode_at(text, i, cp, len)) {
      // One byte is copied and the scan goes on at the next, so valid text after a bad byte is
      // still lowered.
      out += text[i];
      ++i;
      continue;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
    } else if (loc != static_cast<locale_t>(nullptr)) {
      encode(static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc)), out);
    } else {
      // Without the locale only ASCII letters are lowered.
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::optional<std::string> validate_choice(std::string_view value, std::string_view option,
                                           std::span<const std::string_view> allowed) {
  // Nothing is trimmed: CPU matches cpu, but a value with a space around it does not.
  const std::string lowered = lower_text(value);
  for (std::string_view word : allowed) {
    if (lowered == word) return std::nullopt;
  }
  std::string message = "\"" + std::string(value) + "\" is an invalid " + std::string(option) + "; must be one of: ";
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) message += ", ";
    message += allowed[i];
  }
  return message;
}

}  // namespace tessorim::statistics
