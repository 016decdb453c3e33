/*
 * Parses strict JSON text in one forward pass into a flat vector of nodes, and reports the first
 * error with its line and column. The parse functions set up a JsonDoc and pass it to parse_into,
 * which runs a JsonParser over it and returns either the document or the message. The parser moves
 * one cursor, p_, through the text; value dispatches on the first byte, and array and object call
 * it again for their children. Nodes refer to each other by index and to strings by offset,
 * because the vector and the shared buffer of unescaped strings both grow during the parse.
 */
#include "core/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace tessorim {

std::string json_position_text(std::string_view text, size_t consumed) {
  if (consumed > text.size()) consumed = text.size();
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
}

std::string JsonDoc::where(size_t consumed) const { return json_position_text(source_, consumed); }

namespace {

// Nesting beyond this depth is refused so hostile input cannot exhaust
// the stack.
constexpr int kMaxDepth = 128;

// The first error met. When a bad byte is the cause, consumed counts that byte too, so its column
// comes out starting from 1.
struct ParseFailure {
  std::string text;
  size_t consumed;
};

}  // namespace

// Recursive-descent parser over the owned copy of the text.
class JsonParser {
 public:
  // Keeps a reference to doc and a raw pointer to its text, so doc must stay in place and its
  // source unchanged until run has returned.
  explicit JsonParser(JsonDoc& doc) : doc_(doc), s_(doc.source_.data()), n_(doc.source_.size()) {}

  // Call once per parser, on a document without nodes: the first node added becomes the root at
  // index 0. After false, failure holds the reason and the nodes are incomplete.
  bool run() {
    // Rough size of one value in typical documents; saves regrowth.
    doc_.nodes_.reserve(n_ / 12 + 4);
    skip_ws();
    if (!value(0)) return false;
    skip_ws();
    if (p_ < n_) return fail("trailing characters", p_ + 1);
    return true;
  }

  ParseFailure failure;

 private:
  // Returns false so that callers can record the error and leave in one statement; each level
  // above then passes the false on without touching failure.
  bool fail(const char* text, size_t consumed) {
    failure = {text, consumed};
    return false;
  }

  void skip_ws() {
    while (p_ < n_) {
      char c = s_[p_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++p_;
      } else {
        break;
      }
    }
  }

  // Hands out an index, not a reference, since a later emplace_back may move the whole vector.
  uint32_t add_node() {
    doc_.nodes_.emplace_back();
    return static_cast<uint32_t>(doc_.nodes_.size() - 1);
  }

  // Tells a cut-off word from a wrong one: "tru" at the end of the text is an EOF error, while
  // "trux" fails at the x. What follows a complete word is left to the caller, so "nullx" is
  // refused after the literal has been accepted.
  bool literal(const char* word, size_t len) {
    for (size_t i = 0; i < len; ++i) {
      if (p_ + i >= n_) return fail("EOF while parsing a value", n_);
      if (s_[p_ + i] != word[i]) return fail("expected ident", p_ + i + 1);
    }
    p_ += len;
    return true;
  }

  // Expects p_ on the value's first byte, with white space already skipped. The node is added
  // before its children are parsed, so a parent always comes before them in the vector and its
  // first child is the node right after it.
  bool value(int depth) {
    if (p_ >= n_) return fail("EOF while parsing a value", n_);
    uint32_t idx = add_node();
    doc_.nodes_[idx].begin = static_cast<uint32_t>(p_);
    char c = s_[p_];
    switch (c) {
      case '{':
        // depth counts the containers already open, so 128 nested arrays are accepted and the
        // 129th is refused.
        if (depth >= kMaxDepth) return fail("recursion limit exceeded", p_ + 1);
        if (!object(idx, depth + 1)) return false;
        break;
      case '[':
        if (depth >= kMaxDepth) return fail("recursion limit exceeded", p_ + 1);
        if (!array(idx, depth + 1)) return false;
        break;
      case '"': {
        StringRef ref;
        if (!string(ref)) return false;
        // Taken only after string has returned; nodes_ is looked up again by index wherever
        // parsing may have added nodes.
        JsonNode& node = doc_.nodes_[idx];
        node.kind = JsonKind::String;
        node.text_owned = ref.owned;
        node.text.offset = ref.offset;
        node.text.length = ref.length;
        break;
      }
      case 't':
        if (!literal("true", 4)) return false;
        doc_.nodes_[idx].kind = JsonKind::Bool;
        doc_.nodes_[idx].flag = true;
        break;
      case 'f':
        if (!literal("false", 5)) return false;
        doc_.nodes_[idx].kind = JsonKind::Bool;
        break;
      case 'n':
        if (!literal("null", 4)) return false;
        doc_.nodes_[idx].kind = JsonKind::Null;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (!number(idx)) return false;
        } else {
          return fail("expected value", p_ + 1);
        }
    }
    doc_.nodes_[idx].end = static_cast<uint32_t>(p_);
    return true;
  }

  // Checks the grammar by hand first, because from_chars accepts forms that JSON forbids, such as
  // "01" or "1.". The integer value is gathered along the way, and from_chars runs only for floats
  // and for integers too large to keep exactly.
  bool number(uint32_t idx) {
    size_t start = p_;
    bool negative = false;
    if (s_[p_] == '-') {
      negative = true;
      ++p_;
    }
    if (p_ >= n_) return fail("EOF while parsing a value", n_);
    if (s_[p_] < '0' || s_[p_] > '9') return fail("invalid number", p_ + 1);
    uint64_t mag = 0;
    bool overflow = false;
    if (s_[p_] == '0') {
      ++p_;
      if (p_ < n_ && s_[p_] >= '0' && s_[p_] <= '9') return fail("invalid number", p_ + 1);
    } else {
      while (p_ < n_ && s_[p_] >= '0' && s_[p_] <= '9') {
        uint64_t d = static_cast<uint64_t>(s_[p_] - '0');
        // Tests before multiplying. With mag at 1844674407370955161 a next digit of 5 still fits
        // and gives the largest uint64_t, while 6 lowers the limit to 1844674407370955160 and sets
        // overflow. Scanning goes on, since the digits are still needed for the float reading.
        if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
        mag = mag * 10 + d;
        ++p_;
      }
    }
    bool is_float = false;
    if (p_ < n_ && s_[p_] == '.') {
      is_float = true;
      ++p_;
      if (p_ >= n_) return fail("EOF while parsing a value", n_);
      if (s_[p_] < '0' || s_[p_] > '9') return fail("invalid number", p_ + 1);
      while (p_ < n_ && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    }
    if (p_ < n_ && (s_[p_] == 'e' || s_[p_] == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < n_ && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (p_ >= n_) return fail("EOF while parsing a value", n_);
      if (s_[p_] < '0' || s_[p_] > '9') return fail("invalid number", p_ + 1);
      while (p_ < n_ && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    }
    JsonNode& node = doc_.nodes_[idx];
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
    // A negative integer may reach 2^63 in magnitude: -9223372036854775808 stays an integer, and
    // -9223372036854775809 falls through to the float path.
    if (!is_float && !overflow && (!negative || mag <= kMinMagnitude)) {
      node.kind = JsonKind::Integer;
      // "-0" is stored as plain 0, so zero has a single integer form.
      node.flag = negative && mag != 0;
      node.magnitude = mag;
      return true;
    }
    double d = 0;
    auto res = std::from_chars(s_ + start, s_ + p_, d);
    // from_chars gives the same error for too large and too small and leaves d unset, so strtod
    // tells them apart: 1e400 becomes infinite and is refused, 1e-400 becomes zero.
    if (res.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is refused, as no double holds it.
      double probe = std::strtod(std::string(s_ + start, s_ + p_).c_str(), nullptr);
      if (std::isinf(probe)) return fail("number out of range", p_);
      d = probe;
    } else if (res.ec != std::errc()) {
      return fail("invalid number", p_);
    }
    node.kind = JsonKind::Float;
    node.number = d;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four hex digits at p_ and leaves p_ after them; upper and lower case both count.
  bool hex4(unsigned& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ >= n_) return fail("EOF while parsing a string", n_);
      int h = hex(s_[p_]);
      if (h < 0) return fail("invalid escape", p_ + 1);
      out = out * 16 + static_cast<unsigned>(h);
      ++p_;
    }
    return true;
  }

  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Length of a valid UTF-8 sequence starting at p_ (non-ASCII lead), or 0.
  size_t utf8_sequence() const {
    auto u = [&](size_t i) { return static_cast<unsigned char>(s_[p_ + i]); };
    unsigned char b0 = u(0);
    size_t len = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
    } else {
      return 0;
    }
    // The length is checked before the continuation bytes are read, so a sequence cut off by the
    // end of the text is never read past it.
    if (p_ + len > n_) return 0;
    for (size_t i = 1; i < len; ++i) {
      if ((u(i) & 0xC0) != 0x80) return 0;
    }
    unsigned char b1 = u(1);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogate
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return len;
  }

  // Where a string's bytes lie: in the shared buffer when owned is set, otherwise in the source.
  // Offsets stay right when the buffer is reallocated.
  struct StringRef {
    uint32_t offset = 0;
    uint32_t length = 0;
    bool owned = false;
  };

  // Reads a string starting at the opening quote. Without escapes the
  // result refers to the source; with escapes to the doc's own buffer.
  bool string(StringRef& out) {
    ++p_;  // opening quote
    size_t start = p_;
    std::string& buf = doc_.owned_;
    size_t buf_start = 0;
    bool escaped = false;
    while (true) {
      // Plain ASCII runs are the common case; scan them without copying.
      while (p_ < n_) {
        unsigned char c = static_cast<unsigned char>(s_[p_]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++p_;
      }
      // Once an escape has been seen, start marks the first source byte not yet copied, and each
      // plain run is moved to the buffer before the next byte is examined.
      if (escaped) {
        buf.append(s_ + start, p_ - start);
        start = p_;
      }
      if (p_ >= n_) return fail("EOF while parsing a string", n_);
      unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        if (escaped) {
          out = {static_cast<uint32_t>(buf_start), static_cast<uint32_t>(buf.size() - buf_start), true};
        } else {
          out = {static_cast<uint32_t>(start), static_cast<uint32_t>(p_ - start), false};
        }
        ++p_;
        return true;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", p_ + 1);
      if (c == '\\') {
        // The first escape switches to the buffer: the plain text read so far is copied once, and
        // buf_start notes where this string begins after earlier ones.
        if (!escaped) {
          escaped = true;
          buf_start = buf.size();
          buf.append(s_ + start, p_ - start);
        }
        ++p_;
        if (p_ >= n_) return fail("EOF while parsing a string", n_);
        char e = s_[p_++];
        switch (e) {
          case '"': buf += '"'; break;
          case '\\': buf += '\\'; break;
          case '/': buf += '/'; break;
          case 'b': buf += '\b'; break;
          case 'f': buf += '\f'; break;
          case 'n': buf += '\n'; break;
          case 'r': buf += '\r'; break;
          case 't': buf += '\t'; break;
          case 'u': {
            unsigned cp = 0;
            if (!hex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape", p_);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (p_ + 1 >= n_ || s_[p_] != '\\' || s_[p_ + 1] != 'u') {
                return fail("unexpected end of hex escape", p_ < n_ ? p_ + 1 : n_);
              }
              p_ += 2;
              unsigned low = 0;
              if (!hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", p_);
              // Joins a surrogate pair into one code point: D83D and DE00 give 0x10000 + 0xF400 +
              // 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(buf, cp);
            break;
          }
          default:
            return fail("invalid escape", p_);
        }
        start = p_;
        continue;
      }
      size_t len = utf8_sequence();
      if (len == 0) return fail("invalid unicode code point", p_ + 1);
      p_ += len;
      if (escaped) {
        buf.append(s_ + start, p_ - start);
        start = p_;
      }
    }
  }

  // depth is the level of the children. Siblings are chained through next, and prev can use 0 for
  // "none yet" because index 0 is the root, which is never a sibling.
  bool array(uint32_t idx, int depth) {
    ++p_;  // '['
    doc_.nodes_[idx].kind = JsonKind::Array;
    skip_ws();
    if (p_ >= n_) return fail("EOF while parsing a list", n_);
    if (s_[p_] == ']') {
      ++p_;
      return true;
    }
    uint32_t prev = 0;
    uint32_t count = 0;
    while (true) {
      // value adds its own node before any others, so the child's index is known in advance.
      uint32_t child = static_cast<uint32_t>(doc_.nodes_.size());
      if (!value(depth)) return false;
      if (prev) doc_.nodes_[prev].next = child;
      prev = child;
      ++count;
      skip_ws();
      if (p_ >= n_) return fail("EOF while parsing a list", n_);
      char c = s_[p_];
      if (c == ',') {
        ++p_;
        skip_ws();
        // Caught here to name the real mistake; otherwise "[1,]" would be reported as "expected
        // value".
        if (p_ < n_ && s_[p_] == ']') return fail("trailing comma", p_ + 1);
        continue;
      }
      if (c == ']') {
        ++p_;
        break;
      }
      return fail("expected `,` or `]`", p_ + 1);
    }
    doc_.nodes_[idx].count = count;
    return true;
  }

  // Works like array, with a name and a colon before each value. Names are not compared, so
  // repeated ones stay as separate members in document order.
  bool object(uint32_t idx, int depth) {
    ++p_;  // '{'
    doc_.nodes_[idx].kind = JsonKind::Object;
    skip_ws();
    if (p_ >= n_) return fail("EOF while parsing an object", n_);
    if (s_[p_] == '}') {
      ++p_;
      return true;
    }
    uint32_t prev = 0;
    uint32_t count = 0;
    while (true) {
      if (p_ >= n_) return fail("EOF while parsing an object", n_);
      if (s_[p_] != '"') return fail("key must be a string", p_ + 1);
      StringRef key;
      if (!string(key)) return false;
      uint32_t key_end = static_cast<uint32_t>(p_);
      skip_ws();
      if (p_ >= n_) return fail("EOF while parsing an object", n_);
      if (s_[p_] != ':') return fail("expected `:`", p_ + 1);
      ++p_;
      skip_ws();
      uint32_t child = static_cast<uint32_t>(doc_.nodes_.size());
      if (!value(depth)) return false;
      // The member's node exists only once value has run, so the name is held in key and key_end
      // until then.
      JsonNode& member = doc_.nodes_[child];
      member.key_offset = key.offset;
      member.key_length = key.length;
      member.key_owned = key.owned;
      member.key_end = key_end;
      if (prev) doc_.nodes_[prev].next = child;
      prev = child;
      ++count;
      skip_ws();
      if (p_ >= n_) return fail("EOF while parsing an object", n_);
      char c = s_[p_];
      if (c == ',') {
        ++p_;
        skip_ws();
        if (p_ < n_ && s_[p_] == '}') return fail("trailing comma", p_ + 1);
        continue;
      }
      if (c == '}') {
        ++p_;
        break;
      }
      return fail("expected `,` or `}`", p_ + 1);
    }
    doc_.nodes_[idx].count = count;
    return true;
  }

  JsonDoc& doc_;
  const char* s_;
  size_t n_;
  size_t p_ = 0;
};

// Offsets are stored as uint32_t, which the size limit keeps in range. Node indices fit as well,
// since a node takes at least one byte of text, and so do buffer offsets, since unescaping never
// lengthens a string.
Result<JsonDoc, std::string> JsonDoc::parse_into(JsonDoc doc) {
  if (doc.source_.size() >= std::numeric_limits<uint32_t>::max()) return std::string("document too large");
  JsonParser parser(doc);
  if (!parser.run()) return parser.failure.text + json_position_text(doc.source_, parser.failure.consumed);
  return doc;
}

Result<JsonDoc, std::string> JsonDoc::parse(std::string_view text) {
  JsonDoc doc;
  // The copy lives on the heap so that its bytes keep their address when doc is moved into
  // parse_into and on to the caller.
  doc.copy_ = std::make_unique<std::string>(text);
  doc.source_ = *doc.copy_;
  return parse_into(std::move(doc));
}

// Makes no copy_, unlike parse, so keep the bytes behind text alive and unchanged while the
// document is in use.
Result<JsonDoc, std::string> JsonDoc::parse_borrowed(std::string_view text) {
  JsonDoc doc;
  doc.source_ = text;
  return parse_into(std::move(doc));
}

}  // namespace tessorim
