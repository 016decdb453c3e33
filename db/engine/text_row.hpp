// Result rows in the one backend-neutral form every query returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessorim {

// One result row: (column name, value text) pairs in select-list order.
// SQL NULL and values of unsupported types are the text "NULL".
using TextRow = std::vector<std::pair<std::string, std::string>>;

// The text of the first column named `name` (ASCII case ignored), or none.
std::optional<std::string> text_row_value(const TextRow& row, std::string_view name);

// The first column of that name (ASCII case ignored) as a strict signed
// 64-bit integer: optional sign and digits only; none otherwise (absent,
// empty, "NULL", a fraction, out of range).
std::optional<int64_t> row_get_i64(const TextRow& row, std::string_view name);

}  // namespace tessorim
