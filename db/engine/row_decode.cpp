/*
 * Turns raw cells into texts and reads numbers back out of them. A whole result goes through
 * decode_rows, which calls decode_cell_text per cell and frees the raw rows as it goes; RowView
 * reads one row in place and writes a text only when the cell is not already the wanted number.
 * The text "NULL" stands for SQL NULL and for whatever cannot be shown, so the optional parsers
 * treat it as absent.
 */
#include "db/engine/row_decode.hpp"

#include <cctype>
#include <utility>

#include "core/texts/numbers.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim {

namespace {

// 2^96 - 1, the largest mantissa the exact decimal holds.
constexpr std::string_view kMaxMantissa = "79228162514264337593543950335";
constexpr size_t kMaxScale = 28;

// Compares two digit strings by value without converting them. Length decides first, since "9"
// sorts after "10" as text; this holds only when neither side has leading zeros.
bool digits_le(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a <= b;
}

std::vector<TextRow> decode_rows(RawResult&& result) {
  std::vector<TextRow> out;
  out.reserve(result.rows.size());
  for (auto& raw : result.rows) {
    TextRow row;
    row.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      // A cell past the named columns keeps its value under an empty name. Names are copied
      // because each row carries its own.
      std::string name = i < result.columns.size() ? result.columns[i].name : std::string();
      row.emplace_back(std::move(name), decode_cell_text(raw[i]));
    }
    out.push_back(std::move(row));
    // Swapping with an empty vector gives the row's memory back at once, where clear() would keep
    // its capacity.
    std::vector<RawCell>().swap(raw);
  }
  return out;
}

}  // namespace

// With duplicate names the first match wins. A missing column gives none, while a column holding
// SQL NULL gives the text "NULL".
std::optional<std::string> text_row_value(const TextRow& row, std::string_view name) {
  for (const auto& [col, value] : row) {
    if (col.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < col.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(col[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return value;
  }
  return std::nullopt;
}

std::string_view RowView::name(size_t i) const {
  return i < columns_->size() ? std::string_view((*columns_)[i].name) : std::string_view();
}

// For columns "id", "name", "ID", a search for "id" gives 0, or 2 with `last`, which keeps
// overwriting the match until the row ends.
std::optional<size_t> RowView::find(std::string_view wanted, bool last) const {
  std::optional<size_t> found;
  for (size_t i = 0; i < size(); ++i) {
    const std::string_view col = name(i);
    if (col.size() != wanted.size()) continue;
    bool same = true;
    for (size_t k = 0; k < col.size() && same; ++k)
      same = std::tolower(static_cast<unsigned char>(col[k])) == std::tolower(static_cast<unsigned char>(wanted[k]));
    if (!same) continue;
    found = i;
    if (!last) break;
  }
  return found;
}

std::optional<int64_t> RowView::i64(size_t i) const {
  const RawCell& c = cell(i);
  if (c.kind == CellKind::Int) return c.int_value;
  return parse_opt_i64(decode_cell_text(c));
}

std::optional<double> RowView::f64(size_t i) const {
  const RawCell& c = cell(i);
  // The display text of a double is the shortest that reads back to it,
  // and an integer's decimal text reads back to its nearest double.
  if (c.kind == CellKind::Float) return c.float_value;
  if (c.kind == CellKind::Int) return static_cast<double>(c.int_value);
  auto v = parse_f64(decode_cell_text(c));
  if (!v.ok()) return std::nullopt;
  return v.value();
}

// Splits at the point, trims zeros on both outer sides, then checks the size before joining again:
// "-012.500" becomes 12 and 5, mantissa 125, and comes out as "-12.5".
std::optional<std::string> reduce_decimal_text(std::string_view text) {
  std::string_view t = text;
  bool neg = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  size_t dot = t.find('.');
  std::string_view int_part = t.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : t.substr(dot + 1);
  // Refuses "", "-" and ".", but lets one side be empty: "+.5" comes out as "0.5".
  if (int_part.empty() && frac.empty()) return std::nullopt;
  for (char c : int_part)
    if (c < '0' || c > '9') return std::nullopt;
  for (char c : frac)
    if (c < '0' || c > '9') return std::nullopt;
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  while (int_part.size() > 1 && int_part.front() == '0') int_part.remove_prefix(1);
  if (int_part.empty()) int_part = "0";
  // Checked after the trailing zeros are gone, so only significant decimals count toward the
  // scale.
  if (frac.size() > kMaxScale) return std::nullopt;
  std::string mantissa = std::string(int_part == "0" ? "" : int_part) + std::string(frac);
  // Leading zeros must go before digits_le compares lengths: "0.05" gives "05", then "5".
  size_t lead = mantissa.find_first_not_of('0');
  mantissa = lead == std::string::npos ? "0" : mantissa.substr(lead);
  if (!digits_le(mantissa, kMaxMantissa)) return std::nullopt;
  // A negative zero loses its sign, so "-0.00" becomes "0".
  bool zero = mantissa == "0";
  std::string out = (neg && !zero) ? "-" : "";
  out += int_part;
  if (!frac.empty()) {
    out += '.';
    out += frac;
  }
  return out;
}

std::string decode_cell_text(const RawCell& cell) {
  switch (cell.kind) {
    case CellKind::Int: return std::to_string(cell.int_value);
    case CellKind::Float: return format_float_display(cell.float_value);
    // A decimal too large or too fine to hold shows as "NULL" rather than rounded.
    case CellKind::Decimal: return reduce_decimal_text(cell.text).value_or("NULL");
    case CellKind::Text: return is_valid_utf8(cell.text) ? cell.text : "NULL";
    case CellKind::Null:
    case CellKind::Unsupported: break;
  }
  return "NULL";
}

std::vector<TextRow> decode_sqlite_rows(RawResult&& result) { return decode_rows(std::move(result)); }
std::vector<TextRow> decode_mysql_rows(RawResult&& result) { return decode_rows(std::move(result)); }
std::vector<TextRow> decode_pg_rows(RawResult&& result) { return decode_rows(std::move(result)); }

// Unlike parse_opt_i64, an empty text is not caught here but left to parse_f64.
std::optional<double> parse_opt_f64(std::optional<std::string> text) {
  if (!text || *text == "NULL") return std::nullopt;
  auto v = parse_f64(*text);
  if (!v.ok()) return std::nullopt;
  return v.value();
}

std::optional<int64_t> row_get_i64(const TextRow& row, std::string_view name) {
  return parse_opt_i64(text_row_value(row, name));
}

std::optional<int64_t> parse_opt_i64(std::optional<std::string> text) {
  if (!text || text->empty() || *text == "NULL") return std::nullopt;
  auto v = parse_i64(*text);
  if (!v.ok()) return std::nullopt;
  return v.value();
}

}  // namespace tessorim
