// The strict JSON reader's pull parser: the caller walks the text value by
// value, so large documents are read straight into records without a
// parse tree. It applies the same syntax rules and error texts as
// JsonDoc::parse (which is built on it): an error text ends with
// " at line L column C".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json_reader.hpp"

namespace tessorim {

class JsonPull {
 public:
  // The head of one value: a scalar whole, or a container whose opening
  // bracket has been read.
  struct Value {
    JsonKind kind = JsonKind::Null;
    bool flag = false;        // the Bool value, or the sign of a non-zero Integer
    bool text_owned = false;  // `text` lives in the parser's buffer, not in the source
    uint64_t magnitude = 0;   // Integer
    double number = 0;        // Float
    std::string_view text;    // String, unescaped; valid until the next string value
    size_t begin = 0;         // offset of the value's first byte
    size_t end = 0;           // offset after a scalar (containers: begin + 1)
  };

  // `text` must outlive the parser.
  explicit JsonPull(std::string_view text) : s_(text.data()), n_(text.size()), source_(text) {}

  // Reads the head of the next value (white space first). False on a
  // syntax error, which is then kept (see failed()).
  bool value(Value& out);
  // In an object whose bracket was read: 1 when a member follows (its
  // name in `key`, valid until the next name; `key_end` the offset after
  // its closing quote; the parser stands at its value), 0 when the object
  // ended, -1 on a syntax error. `first` is true for the first call.
  int next_member(bool first, std::string_view& key, size_t& key_end) {
    return next_member(first, {}, key, key_end);
  }
  // The same, faster when the name is most likely `expected` (a plain
  // ASCII name without escapes or quotes): 2 when the name is exactly
  // that (`key` then refers to the source).
  int next_member(bool first, std::string_view expected, std::string_view& key, size_t& key_end);
  // In an array: 1 when an element follows, 0 at the end, -1 on error.
  int next_element(bool first);
  // Reads and discards the next value, or the rest of a container whose
  // head was read after `first` says whether any of it was read yet.
  bool skip_value();
  bool skip_rest(JsonKind container, bool first = false);
  // After the root value: only white space may follow.
  bool finish();

  bool failed() const { return failed_; }
  // The failure's text with its position.
  std::string error() const;
  // " at line L column C" for the position after `consumed` bytes.
  std::string where(size_t consumed) const { return json_position_text(source_, consumed); }
  size_t pos() const { return p_; }
  // Whether the last member name held escapes (and so lives in the
  // parser's buffer rather than in the source).
  bool key_owned() const { return key_owned_; }
  std::string_view source() const { return source_; }

 private:
  bool fail(const char* text, size_t consumed);
  void skip_ws() {
    while (p_ < n_) {
      const char c = s_[p_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++p_;
    }
  }
  bool literal(const char* word, size_t len);
  bool number(Value& out);
  bool hex4(unsigned& out);
  size_t utf8_sequence() const;
  // Reads a string from its opening quote; escapes are decoded into `buf`.
  bool string(std::string& buf, std::string_view& out, bool& owned);

  const char* s_;
  size_t n_;
  size_t p_ = 0;
  int depth_ = 0;  // containers open around the parser's position
  std::string_view source_;
  std::string text_buf_;
  std::string key_buf_;
  bool key_owned_ = false;
  bool failed_ = false;
  const char* fail_text_ = "";
  size_t fail_at_ = 0;
};

}  // namespace tessorim
