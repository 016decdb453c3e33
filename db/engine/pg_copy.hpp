// PostgreSQL's bulk load: COPY ... FROM STDIN in the text format, fed from
// the same bound values an INSERT would carry, so both store the same.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "db/engine/sql_value.hpp"

namespace tessorim {

// A double as PostgreSQL reads it back exactly: the shortest round-trip
// digits, "NaN", "Infinity" or "-Infinity". Bound float parameters and
// COPY fields both use it.
std::string pg_float_text(double value);

// "COPY table (columns) FROM STDIN": text format, tab-separated.
std::string pg_copy_statement(std::string_view table, std::string_view columns);

// Appends `values`, `width` to a row, as COPY text lines: integers in
// decimal, floats as pg_float_text, NULL as \N, and texts with backslash,
// tab, newline and carriage return escaped (every other byte as given).
void append_pg_copy_rows(std::string& out, const std::vector<SqlValue>& values, size_t width);

}  // namespace tessorim
