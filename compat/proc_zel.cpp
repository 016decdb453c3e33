#include "compat/proc_zel.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <fcntl.h>

#include "core/files.hpp"
#include "core/host_paths.hpp"
#include "core/text_file.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim {

namespace {

using Counter = uint64_t ProcZelEntry::*;

// Where one counter of the entry is read from.
struct Column {
  Counter field;
  size_t index;
};

using E = ProcZelEntry;

// Old layout, versions 0 to 4: eleven fields.
constexpr Column kColumnsV0[] = {
    {&E::cpu_usage, 1}, {&E::cpu_limit, 2}, {&E::cpu_max_limit, 3}, {&E::cpu_fault, 4},
    {&E::mep, 5},       {&E::mep_limit, 6}, {&E::mem_usage, 7},     {&E::mem_limit, 8},
    {&E::mem_fault, 9}, {&E::mep_fault, 10},
};
// Old layout, versions 5 to 7: adds I/O, physical memory and processes.
constexpr Column kColumnsV5[] = {
    {&E::cpu_usage, 1},     {&E::cpu_limit, 2},     {&E::cpu_max_limit, 3}, {&E::cpu_fault, 4},
    {&E::mep, 5},           {&E::mep_limit, 6},     {&E::mem_usage, 7},     {&E::mem_limit, 8},
    {&E::mem_fault, 9},     {&E::mep_fault, 10},    {&E::io_usage, 11},     {&E::io_limit, 12},
    {&E::io_fault, 13},     {&E::memphy, 14},       {&E::memphy_limit, 15}, {&E::memphy_fault, 16},
    {&E::nproc, 17},        {&E::nproc_limit, 18},  {&E::nproc_fault, 19},
};
// Old layout, versions 8 and 9: adds I/O operations.
constexpr Column kColumnsV8[] = {
    {&E::cpu_usage, 1},     {&E::cpu_limit, 2},     {&E::cpu_max_limit, 3}, {&E::cpu_fault, 4},
    {&E::mep, 5},           {&E::mep_limit, 6},     {&E::mem_usage, 7},     {&E::mem_limit, 8},
    {&E::mem_fault, 9},     {&E::mep_fault, 10},    {&E::io_usage, 11},     {&E::io_limit, 12},
    {&E::io_fault, 13},     {&E::memphy, 14},       {&E::memphy_limit, 15}, {&E::memphy_fault, 16},
    {&E::nproc, 17},        {&E::nproc_limit, 18},  {&E::nproc_fault, 19},  {&E::iops, 20},
    {&E::iops_limit, 21},   {&E::iops_fault, 22},
};
// The v10 layout: reseller id and id first, limits before usage; it has
// no CPU, I/O or I/O-operations fault columns.
constexpr Column kColumnsV10[] = {
    {&E::cpu_limit, 2},     {&E::cpu_max_limit, 3}, {&E::mep_limit, 5},     {&E::nproc_limit, 6},
    {&E::mem_limit, 7},     {&E::memphy_limit, 8},  {&E::io_limit, 9},      {&E::iops_limit, 10},
    {&E::mep, 13},          {&E::cpu_usage, 14},    {&E::mem_usage, 15},    {&E::io_usage, 16},
    {&E::mem_fault, 17},    {&E::mep_fault, 18},    {&E::memphy, 19},       {&E::memphy_fault, 20},
    {&E::nproc, 21},        {&E::nproc_fault, 22},  {&E::iops, 23},
};

inline bool is_ascii_space(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

// The byte length of the Unicode white space starting at `i`, or 0.
inline size_t whitespace_at(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return is_ascii_space(b0) ? 1 : 0;
  return unicode_whitespace_at(s, i);
}

// The byte length of the Unicode white space ending right before `end`, or 0.
inline size_t whitespace_before(std::string_view s, size_t end) {
  // Multi-byte white space ends in a continuation byte.
  const auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return is_ascii_space(last) ? 1 : 0;
  return unicode_whitespace_before(s, end);
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t n = whitespace_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    const size_t n = whitespace_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

// Byte classes for the field splitter: part of a field, an ASCII blank,
// a comma, or the first byte of a multi-byte character (maybe a blank).
// Without comma splitting a comma is an ordinary field byte.
enum ByteClass : unsigned char { kFieldByte = 0, kBlank, kComma, kWide };

constexpr std::array<unsigned char, 256> make_byte_classes(bool commas) {
  std::array<unsigned char, 256> t{};
  for (int c = '\t'; c <= '\r'; ++c) t[c] = kBlank;
  t[' '] = kBlank;
  if (commas) t[','] = kComma;
  for (int c = 0x80; c < 256; ++c) t[c] = kWide;
  return t;
}
constexpr std::array<unsigned char, 256> kByteClassesCommas = make_byte_classes(true);
constexpr std::array<unsigned char, 256> kByteClassesBlanks = make_byte_classes(false);

// Decimal digits with at most one leading "+", no larger than `max`.
inline std::optional<uint64_t> parse_decimal(std::string_view s, uint64_t max) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // Up to 19 digits cannot overflow 64 bits; only longer texts need checks.
  if (s.size() <= 19) {
    for (char c : s) {
      const unsigned d = static_cast<unsigned char>(c) - static_cast<unsigned>('0');
      if (d > 9) return std::nullopt;
      v = v * 10 + d;
    }
  } else {
    for (char c : s) {
      const unsigned d = static_cast<unsigned char>(c) - static_cast<unsigned>('0');
      if (d > 9) return std::nullopt;
      if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, d, &v)) return std::nullopt;
    }
  }
  if (v > max) return std::nullopt;
  return v;
}

inline std::optional<uint32_t> parse_id(std::string_view s) {
  auto v = parse_decimal(s, 4294967295u);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// A counter that is not a number reads as 0; the line is kept.
inline uint64_t parse_counter(std::string_view s) { return parse_decimal(s, UINT64_MAX).value_or(0); }

// The fields of one line: their texts and their values as counters.
struct LineFields {
  std::vector<std::string_view> text;
  std::vector<uint64_t> counter;
  size_t size() const { return text.size(); }
};

// Splits at runs of white space (and of commas when `commas` is set) into
// `out`, which is cleared first and keeps its capacity between lines.
// Each field's counter value is read in the same pass: a field of up to
// 19 plain digits is its value; any other is left to parse_counter.
void split_fields(std::string_view s, bool commas, LineFields& out) {
  out.text.clear();
  out.counter.clear();
  const unsigned char* const classes = commas ? kByteClassesCommas.data() : kByteClassesBlanks.data();
  const char* const data = s.data();
  const size_t n = s.size();
  auto cls_at = [&](size_t k) { return classes[static_cast<unsigned char>(data[k])]; };
  size_t i = 0;
  while (i < n) {
    // Separators: blanks, commas, and multi-byte white space.
    const unsigned char cls = cls_at(i);
    if (cls == kBlank || cls == kComma) {
      ++i;
      continue;
    }
    if (cls == kWide) {
      const size_t sep = unicode_whitespace_at(s, i);
      if (sep != 0) {
        i += sep;
        continue;
      }
    }
    // A field: runs of plain bytes, and multi-byte bytes that start no
    // white space, up to the next separator.
    const size_t start = i;
    uint64_t value = 0;
    bool digits = true;
    for (;;) {
      while (i < n && cls_at(i) == kFieldByte) {
        const unsigned d = static_cast<unsigned char>(data[i]) - static_cast<unsigned>('0');
        digits = digits && d <= 9;
        value = value * 10 + d;
        ++i;
      }
      if (i < n && cls_at(i) == kWide && unicode_whitespace_at(s, i) == 0) {
        digits = false;
        ++i;
        continue;
      }
      break;
    }
    const std::string_view field(data + start, i - start);
    out.text.push_back(field);
    out.counter.push_back(digits && field.size() <= 19 ? value : parse_counter(field));
  }
}

// The same split for the usual line, fields of 1 to 19 ASCII digits
// between ASCII separators, without the checks for multi-byte white space
// and for longer numbers. It stops after `wanted` fields: a line with that
// many is read from those alone, whatever follows. False at the first
// field of any other form, with `out` holding part of the line:
// split_fields then takes it whole.
bool split_plain_fields(std::string_view s, bool commas, size_t wanted, LineFields& out) {
  const unsigned char* const classes = commas ? kByteClassesCommas.data() : kByteClassesBlanks.data();
  out.text.resize(wanted);
  out.counter.resize(wanted);
  const char* p = s.data();
  const char* const end = p + s.size();
  size_t k = 0;
  for (;;) {
    while (p < end && (classes[static_cast<unsigned char>(*p)] == kBlank ||
                       classes[static_cast<unsigned char>(*p)] == kComma))
      ++p;
    if (p == end) break;
    const char* const start = p;
    uint64_t value = 0;
    for (unsigned d; p < end && (d = static_cast<unsigned char>(*p) - static_cast<unsigned>('0')) <= 9; ++p)
      value = value * 10 + d;
    const size_t length = static_cast<size_t>(p - start);
    if (length == 0 || length > 19) return false;
    if (p < end && classes[static_cast<unsigned char>(*p)] != kBlank && classes[static_cast<unsigned char>(*p)] != kComma)
      return false;
    out.text[k] = std::string_view(start, length);
    out.counter[k] = value;
    if (++k == wanted) return true;
  }
  out.text.resize(k);
  out.counter.resize(k);
  return true;
}

template <size_t N>
void fill(ProcZelEntry& e, const Column (&columns)[N], const LineFields& fields) {
  for (const Column& c : columns) e.*(c.field) = fields.counter[c.index];
}

Result<ProcZelEntry> parse_line(std::string_view line, uint32_t version, LineFields& fields, bool fast) {
  ProcZelEntry e;
  const bool v10 = version >= 10;
  const size_t fewest = v10 ? 24 : version <= 4 ? 11 : version <= 7 ? 20 : 23;
  if (!fast || !split_plain_fields(line, v10, fewest, fields)) split_fields(line, v10, fields);
  if (v10) {
    if (fields.size() < fewest)
      return CoreError::parse("v10 line too short: expected >=24 fields, got " + std::to_string(fields.size()));
    auto reseller = parse_id(fields.text[0]);
    if (!reseller) return CoreError::parse("Invalid reseller ID in v10 format: " + std::string(fields.text[0]));
    auto id = parse_id(fields.text[1]);
    if (!id) return CoreError::parse("Invalid ZEL ID in v10 format: " + std::string(fields.text[1]));
    e.reseller_id = *reseller;
    e.id = *id;
    fill(e, kColumnsV10, fields);
    return e;
  }
  if (fields.size() < fewest) {
    std::string reason = "v";
    reason += std::to_string(version);
    reason += " line too short: expected >=";
    reason += std::to_string(fewest);
    reason += " fields, got ";
    reason += std::to_string(fields.size());
    return CoreError::parse(reason);
  }
  auto id = parse_id(fields.text[0]);
  if (!id) return CoreError::parse("Invalid ZEL ID: " + std::string(fields.text[0]));
  e.id = *id;
  if (version <= 4) {
    fill(e, kColumnsV0, fields);
  } else if (version <= 7) {
    fill(e, kColumnsV5, fields);
  } else {
    fill(e, kColumnsV8, fields);
  }
  return e;
}

// The next line from `pos` without its "\n" or "\r\n"; false at the end.
inline bool next_line(std::string_view text, size_t& pos, std::string_view& line) {
  if (pos >= text.size()) return false;
  const size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos) {
    line = text.substr(pos);
    pos = text.size();
    return true;
  }
  line = text.substr(pos, nl - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = nl + 1;
  return true;
}

// The number of lines in `text`, a last one without "\n" included.
size_t count_lines(std::string_view text) {
  size_t lines = 1;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (nl == nullptr) break;
    ++lines;
    p = static_cast<const char*>(nl) + 1;
  }
  return lines;
}

// The ids of a line whose leading fields are plain numbers, read as
// parse_line reads them: the id, and in the v10 layout the reseller id
// before it. None for a line of any other form, which parse_line then
// reads in full.
std::optional<uint32_t> plain_line_id(std::string_view line, bool v10, LineFields& fields, uint32_t& reseller) {
  const size_t wanted = v10 ? 2 : 1;
  if (!split_plain_fields(line, v10, wanted, fields) || fields.size() < wanted) return std::nullopt;
  const std::optional<uint32_t> id = parse_id(fields.text[wanted - 1]);
  if (!id) return std::nullopt;
  if (v10) {
    const std::optional<uint32_t> owner = parse_id(fields.text[0]);
    if (!owner) return std::nullopt;
    reseller = *owner;
  }
  return id;
}

// Parses a list, appending its entries to `entries`, and returns its
// version; a plain line whose id `known` accepts (never the aggregate id)
// gives an entry of its ids alone, its counters unread. A failure appends
// nothing.
Result<uint32_t> parse_list_into(std::string_view text, bool fast, const KnownIds& known,
                                 std::vector<ProcZelEntry>& entries) {
  size_t pos = 0;
  std::string_view line;
  if (!next_line(text, pos, line)) return CoreError::parse("Empty /proc/zel/list");

  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return CoreError::parse("Invalid version line: " + std::string(line));
  const std::string_view before = line.substr(0, colon);
  auto version = parse_id(trim(before));
  if (!version) return CoreError::parse("Invalid version number: " + std::string(before));

  // One entry at most per remaining line; the room grows at least by
  // doubling, as lists are appended one after another.
  const size_t wanted = entries.size() + count_lines(text.substr(pos));
  if (wanted > entries.capacity()) entries.reserve(std::max(wanted, 2 * entries.capacity()));
  // The old layouts have a header line after the version line.
  if (*version <= 9) next_line(text, pos, line);

  LineFields fields;
  fields.text.reserve(32);
  fields.counter.reserve(32);
  while (next_line(text, pos, line)) {
    const std::string_view trimmed = trim(line);
    if (trimmed.empty()) continue;
    if (known) {
      uint32_t reseller = 0;
      const std::optional<uint32_t> id = plain_line_id(trimmed, *version >= 10, fields, reseller);
      if (id && *id != kZepAggregateId && known(*id)) {
        ProcZelEntry& e = entries.emplace_back();
        e.id = *id;
        e.reseller_id = reseller;
        continue;
      }
    }
    auto entry = parse_line(trimmed, *version, fields, fast);
    if (entry.ok()) entries.push_back(std::move(entry).value());
  }
  return *version;
}

Result<ProcZelReading> parse_list(std::string_view text, bool fast) {
  ProcZelReading reading;
  auto version = parse_list_into(text, fast, {}, reading.entries);
  if (!version.ok()) return std::move(version).error();
  reading.version = *version;
  return reading;
}

}  // namespace

Result<ProcZelEntry> parse_proc_zel_line(std::string_view line, uint32_t version) {
  LineFields fields;
  return parse_line(line, version, fields, true);
}

Result<ProcZelReading> parse_proc_zel_list(std::string_view text) { return parse_list(text, true); }

Result<ProcZelEntry> parse_proc_zel_line_general(std::string_view line, uint32_t version) {
  LineFields fields;
  return parse_line(line, version, fields, false);
}

Result<ProcZelReading> parse_proc_zel_list_general(std::string_view text) { return parse_list(text, false); }

std::optional<uint32_t> parse_zep_dir_name(std::string_view name) {
  if (!is_valid_utf8(name) || name.substr(0, 3) != "zep") return std::nullopt;
  return parse_id(name.substr(3));
}

ResellerListRows read_reseller_lists(const std::filesystem::path& resellers_dir,
                                     const std::unordered_set<uint32_t>* admit, const KnownIds& known) {
  ResellerListRows out;
  read_reseller_lists_into(resellers_dir, admit, known, out);
  return out;
}

void read_reseller_lists_into(const std::filesystem::path& resellers_dir, const std::unordered_set<uint32_t>* admit,
                              const KnownIds& known, ResellerListRows& out) {
  read_reseller_list_texts(resellers_dir, out.texts);
  parse_reseller_list_texts(out.texts, admit, known, out);
}

void read_reseller_list_texts(const std::filesystem::path& resellers_dir, ResellerListTexts& out) {
  // The last reading's lengths size each list's room; the lists are read
  // into one buffer, whose room serves every tick.
  const std::vector<ResellerListTexts::List> last = std::exchange(out.lists, {});
  out.lists.reserve(last.size());
  // Room for the last reading's bytes and some growth, made at once; room
  // left over from a reading much longer than that is given back.
  const size_t last_total = last.empty() ? 0 : last.back().end;
  const size_t room = last_total + last_total / 8 + 65536;
  if (out.text.capacity() > room + room / 2) std::string().swap(out.text);
  out.text.clear();
  out.text.reserve(room);
  // The lists are opened below the folder's own descriptor, which spares
  // the walk of the whole path for each of them.
  const UniqueFd dir(::open(resellers_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.open()) return;
  // Directory order, no sorting: the kernel's order is the order we keep.
  auto names = list_held_dir(dir.get());
  if (!names.ok()) return;
  for (std::string& name : names.value()) {
    const UniqueFd list(::openat(dir.get(), (name + "/list").c_str(), O_RDONLY | O_CLOEXEC));
    if (!list.open()) continue;
    const size_t n = out.lists.size();
    const size_t expected = n < last.size() ? last[n].end - last[n].begin : 0;
    const size_t begin = out.text.size();
    if (!append_fd_to(list.get(), out.text, expected).ok()) continue;
    if (!is_valid_utf8(std::string_view(out.text).substr(begin))) {
      out.text.resize(begin);
      continue;
    }
    out.lists.push_back({std::move(name), begin, out.text.size()});
  }
}

void parse_reseller_list_texts(const ResellerListTexts& texts, const std::unordered_set<uint32_t>* admit,
                               const KnownIds& known, ResellerListRows& out) {
  out.rows.clear();
  out.aggregates.clear();
  std::vector<ProcZelEntry>& rows = out.rows;
  for (const ResellerListTexts::List& list : texts.lists) {
    // Each list's rows are parsed onto the end of the others and settled
    // there, kept rows moved down over the dropped ones.
    const size_t first = rows.size();
    if (!parse_list_into(texts.list_text(list), true, known, rows).ok()) continue;
    const uint32_t from_name = parse_zep_dir_name(list.name).value_or(0);
    size_t kept = first;
    for (size_t i = first; i < rows.size(); ++i) {
      ProcZelEntry& row = rows[i];
      // Old layouts carry no reseller column: the folder names the owner.
      const uint32_t owner = row.reseller_id != 0 ? row.reseller_id : from_name;
      row.parent_zep_id = owner;
      row.is_zep_aggregate = row.id == kZepAggregateId;
      if (row.is_zep_aggregate) {
        out.aggregates.insert_or_assign(owner, row);
        if (row.reseller_id == 0) continue;
        const uint32_t id = row.reseller_id + kZepAggregateOffset;  // wraps in 32 bits like the kernel's
        if (id == kZepAggregateId) continue;
        row.id = id;
      } else if (row.id == 0) {
        continue;
      }
      if (kept != i) rows[kept] = row;
      ++kept;
    }
    rows.resize(kept);
  }
  admit_reseller_rows(rows, admit);
}

void admit_reseller_rows(std::vector<ProcZelEntry>& rows, const std::unordered_set<uint32_t>* admit) {
  if (admit == nullptr) return;
  // Member rows never carry the aggregate mark; renumbered aggregates do.
  std::erase_if(rows, [admit](const ProcZelEntry& row) {
    return row.is_zep_aggregate && admit->count(row.reseller_id) == 0;
  });
}

Result<ProcZelReading> read_proc_zel_list() {
  return read_proc_zel_list(paths::host_path(paths::kProcZelList), paths::host_path(paths::kProcZelResellers));
}

Result<ProcZelReading> read_proc_zel_list(const std::filesystem::path& list_path,
                                          const std::filesystem::path& resellers_dir) {
  auto text = read_utf8_file(list_path);
  if (!text.ok()) return CoreError::io(text.error());
  auto main = parse_proc_zel_list(text.value());
  if (!main.ok()) return main.error();

  ProcZelReading result;
  result.version = main.value().version;
  result.entries = read_reseller_lists(resellers_dir).rows;

  auto& main_entries = main.value().entries;
  result.entries.reserve(result.entries.size() + main_entries.size());
  for (ProcZelEntry& e : main_entries)
    if (e.id != kZepAggregateId) result.entries.push_back(e);
  return result;
}

}  // namespace tessorim
