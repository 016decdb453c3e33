/*
 * Turns doubles, integers, strings and whole nlohmann JSON trees into JSON text. The write_
 * functions fill memory the caller has sized and return the new end, while the append_ number
 * functions run them on a stack buffer and then grow a std::string. Both json_dump overloads share
 * dump_into, which walks a tree recursively and hands scalars to the appenders. The pretty printer
 * does its own walk for arrays, objects and floats and leaves the other kinds to dump_into.
 * Progress lives only in the output string or pointer, so nothing is kept between calls.
 */
#include "core/json/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/texts/numbers.hpp"

namespace tessorim {

// Maps NaN and infinities to null up front, so the stored value has the null type and is not a
// float that merely prints as null.
nlohmann::json json_number(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

// Copies unescaped stretches with one memcpy each and stops only at bytes that need an escape.
// Room is not checked here; the worst case is a control byte, which grows from one byte to six.
char* write_json_string(char* p, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '"';
  size_t run = 0;  // start of the current unescaped run
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // c is unsigned so that UTF-8 bytes of 0x80 and above pass; as negative chars they would
    // compare below 0x20 and be escaped.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    std::memcpy(p, text.data() + run, i - run);
    p += i - run;
    run = i + 1;
    *p++ = '\\';
    switch (c) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\n': *p++ = 'n'; break;
      case '\r': *p++ = 'r'; break;
      case '\t': *p++ = 't'; break;
      case '\b': *p++ = 'b'; break;
      case '\f': *p++ = 'f'; break;
      default:
        std::memcpy(p, "u00", 3);
        p += 3;
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xF];
    }
  }
  std::memcpy(p, text.data() + run, text.size() - run);
  p += text.size() - run;
  *p++ = '"';
  return p;
}

char* write_json_double(char* p, double value) {
  if (!std::isfinite(value)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  const double magnitude = std::fabs(value);
  // Fast path for the plain range: the shortest fixed form that reads
  // back is exactly the plain form, with ".0" added to whole values.
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    char* end = std::to_chars(p, p + kJsonNumberRoom, value, std::chars_format::fixed).ptr;
    // Without a point, 12.0 would stand as "12" and read back as an integer.
    if (std::memchr(p, '.', static_cast<size_t>(end - p)) == nullptr) {
      std::memcpy(end, ".0", 2);
      end += 2;
    }
    return end;
  }
  // Zero fails the lower bound above, so 0.0 comes here along with very small and very large
  // values. The text is copied whole and has to fit the caller's room.
  const std::string text = format_float_json(value);
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the current unescaped run
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void append_json_double(std::string& out, double value) {
  char buf[kJsonNumberRoom];
  out.append(buf, static_cast<size_t>(write_json_double(buf, value) - buf));
}

// The largest value, 18446744073709551615, has 20 digits, well within the buffer.
void append_json_u64(std::string& out, uint64_t value) {
  char buf[kJsonNumberRoom];
  out.append(buf, static_cast<size_t>(write_json_u64(buf, value) - buf));
}

void append_json_i64(std::string& out, int64_t value) {
  char buf[kJsonNumberRoom];
  out.append(buf, static_cast<size_t>(write_json_i64(buf, value) - buf));
}

namespace {

// A template because json and ordered_json are separate types that share one value_t enum. Members
// come out in the container's own iteration order: sorted for json, insertion order for
// ordered_json.
template <typename Json>
void dump_into(std::string& out, const Json& value) {
  using nlohmann::json;
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out += "null";
      return;
    case json::value_t::boolean:
      append_json_bool(out, value.template get<bool>());
      return;
    case json::value_t::number_integer:
      append_json_i64(out, value.template get<int64_t>());
      return;
    // Kept apart from the signed case because values above 9223372036854775807 do not fit int64_t.
    case json::value_t::number_unsigned:
      append_json_u64(out, value.template get<uint64_t>());
      return;
    case json::value_t::number_float:
      append_json_double(out, value.template get<double>());
      return;
    case json::value_t::string:
      append_json_string(out, value.template get_ref<const std::string&>());
      return;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        dump_into(out, item);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, it.key());
        out += ':';
        dump_into(out, it.value());
      }
      out += '}';
      return;
    }
    case json::value_t::binary:
      // Binary values never come from JSON text; write them as null
      // rather than inventing a form.
      out += "null";
      return;
  }
}

}  // namespace

std::string json_dump(const nlohmann::json& value) {
  std::string out;
  dump_into(out, value);
  return out;
}

std::string json_dump(const nlohmann::ordered_json& value) {
  std::string out;
  dump_into(out, value);
  return out;
}

// The two forms differ only in the exponent, so just finite values outside the plain range, zero
// included, go to format_float_pretty.
void append_json_double_pretty(std::string& out, double value) {
  const double magnitude = std::fabs(value);
  // The plain range has no exponent, so both forms are the same.
  if (!std::isfinite(value) || (magnitude >= 1e-5 && magnitude < 1e16)) {
    append_json_double(out, value);
    return;
  }
  out += format_float_pretty(value);
}

namespace {

// level must not be negative: the cast to size_t would turn it into a huge count.
void append_indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

}  // namespace

// The opening bracket goes where the output already stands, so the caller indents it; level only
// places the closing bracket, and children sit at level + 1. At level 0, [1] becomes "[", a line
// with two spaces and 1, then "]" with no indent.
void append_json_pretty(std::string& out, const nlohmann::json& value, int level) {
  using nlohmann::json;
  switch (value.type()) {
    case json::value_t::number_float:
      append_json_double_pretty(out, value.get<double>());
      return;
    case json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ",\n";
        first = false;
        append_indent(out, level + 1);
        append_json_pretty(out, item, level + 1);
      }
      out += '\n';
      append_indent(out, level);
      out += ']';
      return;
    }
    case json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ",\n";
        first = false;
        append_indent(out, level + 1);
        append_json_string(out, it.key());
        out += ": ";
        append_json_pretty(out, it.value(), level + 1);
      }
      out += '\n';
      append_indent(out, level);
      out += '}';
      return;
    }
    // Arrays, objects and floats are handled above, so dump_into sees only scalars here and never
    // falls into its compact container form.
    default:
      dump_into(out, value);
      return;
  }
}

std::string json_dump_pretty(const nlohmann::json& value) {
  std::string out;
  append_json_pretty(out, value, 0);
  return out;
}

}  // namespace tessorim
