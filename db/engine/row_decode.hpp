// How the values a client library returns become the texts of TextRow,
// and the parsers that read those texts back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/engine/text_row.hpp"

namespace tessorim {

// What a backend's reading of one value found. Each backend classifies its
// values by its own type rules (SQLite by storage class, MySQL by column
// type and flags, PostgreSQL by type OID) into these.
enum class CellKind {
  Null,         // SQL NULL
  Int,          // a signed integer type accepted by the integer reading
  Float,        // a double (a MySQL FLOAT already widened)
  Decimal,      // an exact decimal, as the server's decimal text
  Text,         // a character type; the bytes may still be invalid UTF-8
  Unsupported,  // any type no reading accepts
};

struct RawCell {
  CellKind kind = CellKind::Null;
  int64_t int_value = 0;
  double float_value = 0;
  std::string text;  // Text bytes, or the decimal text
  // Width of the integer type (64, 32 or 16); 0 for a value that reads as
  // an integer only by the MySQL zero-date rule.
  int int_bits = 64;
};

struct RawColumn {
  std::string name;
  std::string type_name;  // the backend's SQL type name, for error texts
};

// A whole result as read from a client, before decoding.
struct RawResult {
  std::vector<RawColumn> columns;
  std::vector<std::vector<RawCell>> rows;
};

// The text of one cell: integer, float and decimal forms, valid UTF-8
// text as it is, "NULL" for everything else.
std::string decode_cell_text(const RawCell& cell);

// One result row as it is read, valid until the next one arrives. Its
// readings give exactly what the same reading of the row's TextRow texts
// gives (decode_cell_text, then parse_opt_i64 or parse_f64), without
// writing the texts: an integer or float cell is read as it is.
class RowView {
 public:
  RowView(const std::vector<RawColumn>& columns, const std::vector<RawCell>& cells)
      : columns_(&columns), cells_(&cells) {}
  size_t size() const { return cells_->size(); }
  // The column's name; empty past the named columns.
  std::string_view name(size_t i) const;
  // The position of the first (or, with `last`, the last) column named
  // `name`, ASCII case ignored; none when there is none.
  std::optional<size_t> find(std::string_view name, bool last = false) const;
  const RawCell& cell(size_t i) const { return (*cells_)[i]; }
  // decode_cell_text of the cell.
  std::string text(size_t i) const { return decode_cell_text(cell(i)); }
  // parse_opt_i64 of the cell's text.
  std::optional<int64_t> i64(size_t i) const;
  // parse_f64 of the cell's text; none where it fails.
  std::optional<double> f64(size_t i) const;

 private:
  const std::vector<RawColumn>* columns_;
  const std::vector<RawCell>* cells_;
};

// The per-backend decoders; they never fail and never log. Each raw row is
// released once decoded, so a large answer is not held twice.
std::vector<TextRow> decode_sqlite_rows(RawResult&& result);
std::vector<TextRow> decode_mysql_rows(RawResult&& result);
std::vector<TextRow> decode_pg_rows(RawResult&& result);


// An exact decimal text ("-12.500") in its reduced form ("-12.5"), or none
// when it is not a number or does not fit a 96-bit mantissa with a scale
// of at most 28.
std::optional<std::string> reduce_decimal_text(std::string_view text);

// None for an absent text or "NULL"; else the whole text as a float.
std::optional<double> parse_opt_f64(std::optional<std::string> text);
// None for an absent, empty or "NULL" text; else the whole text as a
// signed 64-bit integer (optional sign, digits only).
std::optional<int64_t> parse_opt_i64(std::optional<std::string> text);

}  // namespace tessorim
