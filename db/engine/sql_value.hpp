// Typed statement parameters and a statement bound to its parameters.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tessorim {

// One statement parameter: a signed 64-bit integer, a double, an owned
// text or SQL NULL. Texts are sent as bytes, never spliced into SQL.
class SqlValue {
 public:
  enum class Kind { Int = 0, Float = 1, Text = 2, Null = 3 };

  static SqlValue Int(int64_t v) { return SqlValue(v); }
  static SqlValue Float(double v) { return SqlValue(v); }
  static SqlValue Text(std::string v) { return SqlValue(std::move(v)); }
  static SqlValue Null() { return SqlValue(); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  int64_t as_int() const { return std::get<0>(v_); }
  double as_float() const { return std::get<1>(v_); }
  const std::string& as_text() const { return std::get<2>(v_); }
  bool is_null() const { return kind() == Kind::Null; }

  friend bool operator==(const SqlValue&, const SqlValue&) = default;

 private:
  SqlValue() : v_(std::in_place_index<3>) {}
  explicit SqlValue(int64_t v) : v_(std::in_place_index<0>, v) {}
  explicit SqlValue(double v) : v_(std::in_place_index<1>, v) {}
  explicit SqlValue(std::string v) : v_(std::in_place_index<2>, std::move(v)) {}
  std::variant<int64_t, double, std::string, std::monostate> v_;
};

// One SQL statement with the backend's placeholders and one value per
// placeholder, in placeholder order.
struct BoundQuery {
  std::string sql;
  std::vector<SqlValue> params;
};

}  // namespace tessorim
