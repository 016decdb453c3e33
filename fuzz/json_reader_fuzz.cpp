// Fuzzes the strict JSON reader. An accepted text gives a consistent tree
// (children counted right, positions inside the text, texts valid UTF-8)
// that nlohmann-json also accepts; written back with the shared writer
// and parsed again it gives the same tree. A refusal names its position.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using tessorim::JsonDoc;
using tessorim::JsonKind;
using tessorim::JsonNode;
using tessorim::fuzz::check;

// Checks one node and its subtree; returns the number of nodes in it.
size_t check_tree(const JsonDoc& doc, const JsonNode& n, size_t source_size) {
  // The range is half-open and never empty, so in a one-byte text a value can only have begin 0
  // and end 1.
  check(n.begin < n.end && n.end <= source_size, "a value lies inside the text");
  if (n.kind == JsonKind::String) {
    check(tessorim::fuzz::is_utf8(doc.text(n)), "a string value is valid UTF-8", doc.text(n));
  }
  size_t nodes = 1;
  uint32_t children = 0;
  for (const JsonNode* c = doc.first_child(n); c; c = doc.next_sibling(*c)) {
    check(n.kind == JsonKind::Array || n.kind == JsonKind::Object, "only containers have children");
    // Bounds may touch but not cross. As each child is checked against its direct parent, the
    // recursion keeps the whole subtree inside the root.
    check(c->begin >= n.begin && c->end <= n.end, "a child lies inside its parent");
    if (n.kind == JsonKind::Object) {
      check(tessorim::fuzz::is_utf8(doc.key(*c)), "a member name is valid UTF-8", doc.key(*c));
      check(c->key_end <= c->begin, "a member name comes before its value");
    }
    ++children;
    nodes += check_tree(doc, *c, source_size);
  }
  // The count stored in the node is held against the sibling chain just walked; a scalar must have
  // count 0.
  check(children == n.count, "count is the number of children");
  return nodes;
}

// Appends the subtree depth first in compact form, children in sibling order, because check_same
// later pairs them by position.
void write(const JsonDoc& doc, const JsonNode& n, std::string& out) {
  switch (n.kind) {
    case JsonKind::Null: out += "null"; break;
    case JsonKind::Bool: tessorim::append_json_bool(out, n.flag); break;
    case JsonKind::Integer:
      // An integer is a sign flag plus an unsigned magnitude: flag set with magnitude 42 is
      // written as "-42".
      if (n.flag) out += '-';
      tessorim::append_json_u64(out, n.magnitude);
      break;
    // The text must still read as a Float: 1.0 written as "1" could come back as an Integer and
    // fail the kind check in check_same.
    case JsonKind::Float: tessorim::append_json_double(out, n.number); break;
    case JsonKind::String: tessorim::append_json_string(out, doc.text(n)); break;
    case JsonKind::Array:
    case JsonKind::Object: {
      const bool object = n.kind == JsonKind::Object;
      out += object ? '{' : '[';
      bool first = true;
      for (const JsonNode* c = doc.first_child(n); c; c = doc.next_sibling(*c)) {
        if (!first) out += ',';
        first = false;
        if (object) {
          tessorim::append_json_string(out, doc.key(*c));
          out += ':';
        }
        write(doc, *c, out);
      }
      out += object ? '}' : ']';
      break;
    }
  }
}

// Walks both trees in step and compares values only, not positions, since rewriting may move them.
// Each node goes with its own document, which resolves its texts and keys.
void check_same(const JsonDoc& a, const JsonNode& x, const JsonDoc& b, const JsonNode& y) {
  check(x.kind == y.kind, "the kind survives writing");
  check(x.count == y.count, "the number of children survives writing");
  switch (x.kind) {
    case JsonKind::Bool: check(x.flag == y.flag, "a boolean survives writing"); break;
    case JsonKind::Integer:
      check(x.flag == y.flag && x.magnitude == y.magnitude, "an integer survives writing");
      break;
    case JsonKind::Float:
      // Compares bits, because == would let -0.0 come back as 0.0 unnoticed.
      check(std::memcmp(&x.number, &y.number, sizeof(double)) == 0, "a float survives writing exactly");
      break;
    case JsonKind::String: check(a.text(x) == b.text(y), "a string survives writing", a.text(x)); break;
    // Null has nothing beyond its kind; arrays and objects are compared through their children
    // below.
    default: break;
  }
  const JsonNode* c = a.first_child(x);
  const JsonNode* d = b.first_child(y);
  // Stops at the end of the shorter chain, so the check after the loop is what catches a leftover
  // child on either side.
  for (; c && d; c = a.next_sibling(*c), d = b.next_sibling(*d)) {
    if (x.kind == JsonKind::Object) check(a.key(*c) == b.key(*d), "a member name survives writing", a.key(*c));
    check_same(a, *c, b, *d);
  }
  check(!c && !d, "the children survive writing");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = JsonDoc::parse(text);
  if (!parsed.ok()) {
    check(tessorim::fuzz::ends_with_position(parsed.error()), "a refusal names its position", parsed.error());
    return 0;
  }
  const JsonDoc& doc = parsed.value();
  check(doc.source() == text, "the document keeps the text it read");
  // Runs before the tree is written, so the links and ranges that write relies on have already
  // been checked.
  check_tree(doc, doc.root(), text.size());
  // Holds in one direction only: refused texts have returned above, so nlohmann-json may accept
  // more than the strict reader.
  check(nlohmann::json::accept(text), "a text the strict reader accepts is JSON", text);

  std::string written;
  write(doc, doc.root(), written);
  auto again = JsonDoc::parse(written);
  // A failed check aborts, so the value() calls after it only see a successful parse.
  check(again.ok(), "a written document parses again", written);
  check_same(doc, doc.root(), again.value(), again.value().root());

  // The borrowing form reads the same tree.
  auto borrowed = JsonDoc::parse_borrowed(text);
  check(borrowed.ok(), "parse_borrowed accepts what parse accepts", text);
  // Both trees come from the same text here, so a difference lies between the two parse forms and
  // not in the writer.
  check_same(doc, doc.root(), borrowed.value(), borrowed.value().root());
  return 0;
}
