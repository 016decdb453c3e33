// The strict JSON reader. It parses a whole text into a compact tree that
// keeps every member in document order (duplicates included, so record
// readers can refuse them) and the byte position of every value, so that
// errors can name the line and column where they were noticed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tessorim {

enum class JsonKind : uint8_t { Null, Bool, Integer, Float, String, Array, Object };

// One value of a parsed document. Children of an array or object follow
// as a sibling chain (first, next). Integers keep sign and magnitude;
// integers below -2^63 or above 2^64-1 are read as floats.
struct JsonNode {
  JsonKind kind = JsonKind::Null;
  bool flag = false;  // the Bool value, or the sign of an Integer
  uint32_t first = 0;  // first child; 0 when none (the root is never a child)
  uint32_t next = 0;   // next sibling; 0 when last
  uint32_t count = 0;  // number of children
  uint32_t begin = 0;  // byte offset of the value's first byte
  uint32_t end = 0;    // byte offset just after the value
  uint32_t key_end = 0;  // for an object member: offset just after its name
  union {
    uint64_t magnitude = 0;  // Integer
    double number;           // Float
  };
  std::string_view text;  // String value (unescaped)
  std::string_view key;   // member name, when the parent is an object
};

// A parsed document. Owns a copy of the text, so it is self-contained.
class JsonDoc {
 public:
  // Parses the text; trailing white space is allowed, anything else after
  // the value is refused. The error text ends with " at line L column C".
  static Result<JsonDoc, std::string> parse(std::string_view text);

  const JsonNode& root() const { return nodes_[0]; }
  const JsonNode& node(uint32_t index) const { return nodes_[index]; }
  uint32_t index_of(const JsonNode& n) const { return static_cast<uint32_t>(&n - nodes_.data()); }
  // The first child of n, or nullptr.
  const JsonNode* first_child(const JsonNode& n) const { return n.first ? &nodes_[n.first] : nullptr; }
  // The sibling after n, or nullptr.
  const JsonNode* next_sibling(const JsonNode& n) const { return n.next ? &nodes_[n.next] : nullptr; }

  // " at line L column C" for the position after `consumed` bytes.
  std::string where(size_t consumed) const;
  const std::string& source() const { return *source_; }

 private:
  friend class JsonParser;
  std::unique_ptr<std::string> source_;  // heap-held so views stay valid when the doc moves
  std::vector<JsonNode> nodes_;
  std::unique_ptr<std::deque<std::string>> owned_;  // unescaped strings
};

// " at line L column C" for the position after `consumed` bytes of text:
// lines count from 1, the column is the byte count within the line.
std::string json_position_text(std::string_view text, size_t consumed);

}  // namespace tessorim
