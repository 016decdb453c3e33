/*
 * Builds the statement and the data lines of a COPY load as plain strings and touches no
 * connection. The lines carry values without names, so their order must match the columns given to
 * the statement.
 */
#include "db/engine/pg_copy.hpp"

#include <charconv>
#include <cmath>

namespace tessorim {

std::string pg_float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::string pg_copy_statement(std::string_view table, std::string_view columns) {
  std::string sql = "COPY ";
  sql += table;
  sql += " (";
  sql += columns;
  sql += ") FROM STDIN";
  return sql;
}

namespace {

void append_text_field(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      // Escaping the backslash keeps a text of \N apart from the NULL mark: it goes out as \\N.
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
}

}  // namespace

void append_pg_copy_rows(std::string& out, const std::vector<SqlValue>& values, size_t width) {
  char buf[24];
  for (size_t i = 0; i < values.size(); ++i) {
    const SqlValue& v = values[i];
    switch (v.kind()) {
      case SqlValue::Kind::Int: {
        auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
        out.append(buf, r.ptr);
        break;
      }
      case SqlValue::Kind::Float: out += pg_float_text(v.as_float()); break;
      case SqlValue::Kind::Text: append_text_field(out, v.as_text()); break;
      case SqlValue::Kind::Null: out += "\\N"; break;
    }
    // With width 3, values 0 and 1 end in a tab and value 2 in a newline. Testing width 0 first
    // avoids a division by zero and puts each value on its own line.
    out += (width == 0 || (i + 1) % width == 0) ? '\n' : '\t';
  }
}

}  // namespace tessorim
