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
//
// A value takes 16 bytes, a text's characters living apart: a period's
// insert binds tens of thousands of values, nearly all of them numbers,
// which a variant holding the text in place would make 40 bytes each.
class SqlValue {
 public:
  enum class Kind : uint8_t { Int = 0, Float = 1, Text = 2, Null = 3 };

  static SqlValue Int(int64_t v) {
    SqlValue s(Kind::Int);
    s.p_.int_value = v;
    return s;
  }
  static SqlValue Float(double v) {
    SqlValue s(Kind::Float);
    s.p_.float_value = v;
    return s;
  }
  static SqlValue Text(std::string v) {
    SqlValue s(Kind::Text);
    s.p_.text = new std::string(std::move(v));
    return s;
  }
  static SqlValue Null() { return SqlValue(Kind::Null); }

  SqlValue(const SqlValue& other) : kind_(other.kind_) { copy_payload(other); }
  SqlValue(SqlValue&& other) noexcept : kind_(other.kind_), p_(other.p_) { other.kind_ = Kind::Null; }
  SqlValue& operator=(const SqlValue& other) {
    if (this != &other) *this = SqlValue(other);
    return *this;
  }
  SqlValue& operator=(SqlValue&& other) noexcept {
    if (this != &other) {
      release();
      kind_ = other.kind_;
      p_ = other.p_;
      other.kind_ = Kind::Null;
    }
    return *this;
  }
  ~SqlValue() { release(); }

  Kind kind() const { return kind_; }
  // The value of its kind; another kind throws std::bad_variant_access.
  int64_t as_int() const {
    expect(Kind::Int);
    return p_.int_value;
  }
  double as_float() const {
    expect(Kind::Float);
    return p_.float_value;
  }
  const std::string& as_text() const {
    expect(Kind::Text);
    return *p_.text;
  }
  bool is_null() const { return kind() == Kind::Null; }

  // Equal kinds holding equal values (a NaN equals nothing).
  friend bool operator==(const SqlValue& a, const SqlValue& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
      case Kind::Int: return a.p_.int_value == b.p_.int_value;
      case Kind::Float: return a.p_.float_value == b.p_.float_value;
      case Kind::Text: return *a.p_.text == *b.p_.text;
      case Kind::Null: return true;
    }
    return false;
  }

 private:
  explicit SqlValue(Kind kind) : kind_(kind) { p_.int_value = 0; }
  void expect(Kind kind) const {
    if (kind_ != kind) throw std::bad_variant_access();
  }
  void copy_payload(const SqlValue& other) {
    if (other.kind_ == Kind::Text)
      p_.text = new std::string(*other.p_.text);
    else
      p_ = other.p_;
  }
  void release() {
    if (kind_ == Kind::Text) delete p_.text;
    kind_ = Kind::Null;
  }

  Kind kind_;
  union Payload {
    int64_t int_value;
    double float_value;
    std::string* text;
  } p_;
};

// One SQL statement with the backend's placeholders and one value per
// placeholder, in placeholder order.
struct BoundQuery {
  std::string sql;
  std::vector<SqlValue> params;
};

}  // namespace tessorim
