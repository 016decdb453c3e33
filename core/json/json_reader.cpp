/*
 * Turns JSON text into a flat vector of nodes in document order, driven by the pull parser.
 * JsonDoc's parse functions set up the source and pass through parse_into(), where a JsonParser
 * appends a node for each value and recurses into containers. Nodes refer to their text by 32-bit
 * offsets into either the source or the document's buffer of unescaped strings, so the finished
 * document can be moved without touching them.
 */
#include "core/json/json_reader.hpp"

#include <algorithm>
#include <limits>

#include "core/json/json_pull.hpp"

namespace tessorim {

std::string json_position_text(std::string_view text, size_t consumed) {
  if (consumed > text.size()) consumed = text.size();
  const auto head = text.substr(0, consumed);
  const size_t line = 1 + static_cast<size_t>(std::count(head.begin(), head.end(), '\n'));
  const size_t last = head.rfind('\n');
  const size_t line_start = last == std::string_view::npos ? 0 : last + 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
}

std::string JsonDoc::where(size_t consumed) const { return json_position_text(source_, consumed); }

// Builds the tree from the pull parser, so both readers share one set of
// syntax rules and error texts.
class JsonParser {
 public:
  // The pull parser takes its view of the source here, so doc.source_ must be set before the
  // parser is built.
  explicit JsonParser(JsonDoc& doc) : doc_(doc), pull_(doc.source_) {}

  bool run() {
    // Rough size of one value in typical documents; saves regrowth.
    doc_.nodes_.reserve(doc_.source_.size() / 16 + 4);
    if (!value()) return false;
    return pull_.finish();
  }

  std::string error() const { return pull_.error(); }

 private:
  // Offset of a text in the source, or (copied) in the doc's own buffer.
  uint32_t place_text(std::string_view text, bool owned) {
    if (!owned) return static_cast<uint32_t>(text.data() - doc_.source_.data());
    // An offset stays right when owned_ grows and moves its bytes; a pointer would not.
    const size_t at = doc_.owned_.size();
    doc_.owned_.append(text);
    return static_cast<uint32_t>(at);
  }

  bool value() {
    JsonPull::Value v;
    if (!pull_.value(v)) return false;
    const uint32_t idx = static_cast<uint32_t>(doc_.nodes_.size());
    doc_.nodes_.emplace_back();
    // This reference holds only until another node is appended, as that may move the vector.
    // object() and array() therefore take the index and look the node up again after reading
    // children.
    JsonNode& node = doc_.nodes_[idx];
    node.begin = static_cast<uint32_t>(v.begin);
    node.kind = v.kind;
    switch (v.kind) {
      case JsonKind::Object: return object(idx);
      case JsonKind::Array: return array(idx);
      case JsonKind::String:
        node.text_owned = v.text_owned;
        node.text.offset = place_text(v.text, v.text_owned);
        node.text.length = static_cast<uint32_t>(v.text.size());
        break;
      case JsonKind::Bool: node.flag = v.flag; break;
      case JsonKind::Integer:
        node.flag = v.flag;
        node.magnitude = v.magnitude;
        break;
      case JsonKind::Float: node.number = v.number; break;
      case JsonKind::Null: break;
    }
    node.end = static_cast<uint32_t>(v.end);
    return true;
  }

  bool array(uint32_t idx) {
    // 0 can mean "no child yet" because index 0 is the root.
    uint32_t prev = 0;
    uint32_t count = 0;
    for (bool first = true;; first = false) {
      const int r = pull_.next_element(first);
      if (r < 0) return false;
      if (r == 0) break;
      // value() appends its own node before any descendants, so the current size is the child's
      // index. In `[1,[2],3]` the children get 1, 2 and 4, since 3 is the nested 2, and `next`
      // links 1 to 2 and 2 to 4.
      const uint32_t child = static_cast<uint32_t>(doc_.nodes_.size());
      if (!value()) return false;
      if (prev) doc_.nodes_[prev].next = child;
      prev = child;
      ++count;
    }
    doc_.nodes_[idx].count = count;
    doc_.nodes_[idx].end = static_cast<uint32_t>(pull_.pos());
    return true;
  }

  bool object(uint32_t idx) {
    uint32_t prev = 0;
    uint32_t count = 0;
    std::string_view key;
    size_t key_end = 0;
    for (bool first = true;; first = false) {
      const int r = pull_.next_member(first, key, key_end);
      if (r < 0) return false;
      if (r == 0) break;
      // The name is placed before the value is read: reading the value
      // may reuse the parser's buffer for names.
      const bool key_owned = pull_.key_owned();
      const uint32_t key_offset = place_text(key, key_owned);
      const uint32_t key_length = static_cast<uint32_t>(key.size());
      const uint32_t child = static_cast<uint32_t>(doc_.nodes_.size());
      if (!value()) return false;
      // Filled in after value(), because the member's node does not exist before it.
      JsonNode& member = doc_.nodes_[child];
      member.key_offset = key_offset;
      member.key_length = key_length;
      member.key_owned = key_owned;
      member.key_end = static_cast<uint32_t>(key_end);
      if (prev) doc_.nodes_[prev].next = child;
      prev = child;
      ++count;
    }
    doc_.nodes_[idx].count = count;
    doc_.nodes_[idx].end = static_cast<uint32_t>(pull_.pos());
    return true;
  }

  JsonDoc& doc_;
  JsonPull pull_;
};

Result<JsonDoc, std::string> JsonDoc::parse_into(JsonDoc doc) {
  // Offsets, node indexes and counts are 32 bits wide; the longest text accepted is 4294967294
  // bytes.
  if (doc.source_.size() >= std::numeric_limits<uint32_t>::max()) return std::string("document too large");
  JsonParser parser(doc);
  if (!parser.run()) return parser.error();
  return doc;
}

Result<JsonDoc, std::string> JsonDoc::parse(std::string_view text) {
  JsonDoc doc;
  // The copy sits on the heap so that source_ still points at the same bytes after the document is
  // moved; a string held directly could carry short text along inside itself.
  doc.copy_ = std::make_unique<std::string>(text);
  doc.source_ = *doc.copy_;
  return parse_into(std::move(doc));
}

Result<JsonDoc, std::string> JsonDoc::parse_borrowed(std::string_view text) {
  JsonDoc doc;
  doc.source_ = text;
  return parse_into(std::move(doc));
}

}  // namespace tessorim
