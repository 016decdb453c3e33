// The strict JSON reader. It parses a whole text into a compact tree that
// keeps every member in document order (duplicates included, so record
// readers can refuse them) and the byte position of every value, so that
// errors can name the line and column where they were noticed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tessorim {

enum class JsonKind : uint8_t { Null, Bool, Integer, Float, String, Array, Object };

// One value of a parsed document, in document (pre-)order: the first
// child of a container is the next node, further children follow as a
// sibling chain. Integers keep sign and magnitude; integers below -2^63
// or above 2^64-1 are read as floats. Texts are read through JsonDoc.
struct JsonNode {
  JsonKind kind = JsonKind::Null;
  bool flag = false;        // the Bool value, or the sign of an Integer
  bool text_owned = false;  // the unescaped text lives in the doc's buffer
  bool key_owned = false;
  uint32_t next = 0;     // next sibling; 0 when last (the root is never a child)
  uint32_t count = 0;    // number of children
  uint32_t begin = 0;    // byte offset of the value's first byte
  uint32_t end = 0;      // byte offset just after the value
  uint32_t key_end = 0;  // for an object member: offset just after its name
  uint32_t key_offset = 0;
  uint32_t key_length = 0;
  union {
    uint64_t magnitude = 0;  // Integer
    double number;           // Float
    struct {
      uint32_t offset;
      uint32_t length;
    } text;  // String
  };
};

// A parsed document. Owns a copy of the text, so it is self-contained.
class JsonDoc {
 public:
  // Parses the text; trailing white space is allowed, anything else after
  // the value is refused. The error text ends with " at line L column C".
  static Result<JsonDoc, std::string> parse(std::string_view text);
  // Same, without copying: the document refers to `text`, which must
  // outlive it. For large documents read and dropped at once.
  static Result<JsonDoc, std::string> parse_borrowed(std::string_view text);

  const JsonNode& root() const { return nodes_[0]; }
  const JsonNode& node(uint32_t index) const { return nodes_[index]; }
  uint32_t index_of(const JsonNode& n) const { return static_cast<uint32_t>(&n - nodes_.data()); }
  // The first child of n, or nullptr.
  const JsonNode* first_child(const JsonNode& n) const { return n.count ? &n + 1 : nullptr; }
  // The sibling after n, or nullptr.
  const JsonNode* next_sibling(const JsonNode& n) const { return n.next ? &nodes_[n.next] : nullptr; }

  // The unescaped value of a String node, and the name of an object member.
  std::string_view text(const JsonNode& n) const {
    return {(n.text_owned ? owned_.data() : source_.data()) + n.text.offset, n.text.length};
  }
  std::string_view key(const JsonNode& n) const {
    return {(n.key_owned ? owned_.data() : source_.data()) + n.key_offset, n.key_length};
  }

  // " at line L column C" for the position after `consumed` bytes.
  std::string where(size_t consumed) const;
  std::string_view source() const { return source_; }

 private:
  friend class JsonParser;
  static Result<JsonDoc, std::string> parse_into(JsonDoc doc);
  std::unique_ptr<std::string> copy_;  // the owned copy, when parse() made one
  std::string_view source_;
  std::vector<JsonNode> nodes_;
  std::string owned_;  // unescaped texts of strings that held escapes
};

// " at line L column C" for the position after `consumed` bytes of text:
// lines count from 1, the column is the byte count within the line.
std::string json_position_text(std::string_view text, size_t consumed);

}  // namespace tessorim
