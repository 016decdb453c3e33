#include "plugins/snapshots/process_listing.hpp"

#include <algorithm>
#include <cstring>
#include <forward_list>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/texts/numbers.hpp"
#include "core/texts/utf8.hpp"
#include "core/texts/utf8_case.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_plugins::process_listing";

// Tokens of a line a read of one entry makes room for at once: the nine
// columns zelps is asked for and a command of some words.
constexpr size_t kTokensReserved = 32;

// Length of the UTF-8 character that starts with byte `c` (1 for a byte
// that starts none; the text is valid UTF-8 here).
size_t char_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where the id column ends in the header: just after the first "ID" (byte
// 2 without one), moved over the white space that follows. A header whose
// byte 2 is no character boundary has its boundary at its end.
size_t id_boundary(std::string_view header) {
  size_t b = header.find("ID");
  if (b != std::string_view::npos) {
    b += 2;
  } else if (header.size() < 2 || (header.size() > 2 && is_continuation(static_cast<unsigned char>(header[2])))) {
    return header.size();
  } else {
    b = 2;
  }
  while (b < header.size()) {
    const unsigned char c = static_cast<unsigned char>(header[b]);
    if (c < 0x80) {
      if (!is_unicode_whitespace(c)) break;
      ++b;
      continue;
    }
    const std::string_view rest = header.substr(b);
    const std::string_view trimmed = trim_unicode(rest.substr(0, char_len(c)));
    if (!trimmed.empty()) break;
    b += char_len(c);
  }
  return b;
}

// A line is a container line when a digit starts before the boundary; a
// line too short for the boundary, or cut by it inside a character, is
// judged by its first character alone.
bool is_container_line(std::string_view line, size_t boundary) {
  if (line.size() < boundary || (boundary < line.size() && is_continuation(static_cast<unsigned char>(line[boundary]))))
    return is_digit(line[0]);
  for (size_t i = 0; i < boundary; ++i)
    if (is_digit(line[i])) return true;
  return false;
}

bool needs_escape_at(std::string_view text, size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7F) return true;
  return c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

// True when one of the eight bytes of `word` is below 0x20, 0x7F or 0xC2:
// the bytes that can start an escaped character.
bool may_need_escape(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // A byte below 0x20 is one that 0x20 taken away wraps, unless its own
  // high bit was set (those are never below 0x20).
  const uint64_t below_blank = (word - kOnes * 0x20) & ~word & kHigh;
  return (below_blank | has_zero(word ^ (kOnes * 0x7F)) | has_zero(word ^ (kOnes * 0xC2))) != 0;
}

// True when no character of `text` is escaped. Only bytes below 0x20,
// 0x7F and the lead byte 0xC2 can start one; eight bytes without any of
// them pass at once.
bool plain_text(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (i + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (!may_need_escape(word)) {
        i += 8;
        continue;
      }
    }
    const size_t stop = std::min(i + 8, text.size());
    for (; i < stop; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if ((c < 0x20 || c == 0x7F || c == 0xC2) && needs_escape_at(text, i)) return false;
    }
  }
  return true;
}

// Values that are not in the text as they stand, each made once for the
// entry that holds them. A list, so a value never moves once made.
using MadeValues = std::forward_list<std::string>;

std::string_view keep(MadeValues& made, std::string value) { return made.emplace_front(std::move(value)); }

// One token as the value of a column: the command is escaped also where
// the header does not put it last; other columns keep their bytes. A view
// of the token, or of the escaped text kept in `made`.
std::string_view token_value(bool command, std::string_view token, MadeValues& made) {
  if (!command || plain_text(token)) return token;
  return keep(made, escape_control_chars(token));
}

// The tokens from `first` on, joined by one space and escaped: the value
// of the last column. Tokens that already stand one blank apart are taken
// from the line as they are (a view of it); others are joined and kept in
// `made`.
std::string_view rest_value(const std::vector<std::string_view>& tokens, size_t first, MadeValues& made) {
  const char* begin = tokens[first].data();
  const char* end = tokens.back().data() + tokens.back().size();
  const std::string_view span(begin, static_cast<size_t>(end - begin));
  bool single_blanks = true;
  for (size_t i = first + 1; i < tokens.size() && single_blanks; ++i)
    single_blanks = tokens[i].data() == tokens[i - 1].data() + tokens[i - 1].size() + 1 && tokens[i].data()[-1] == ' ';
  if (single_blanks && plain_text(span)) return span;
  if (single_blanks) return keep(made, escape_control_chars(span));
  std::string joined;
  joined.reserve(span.size());
  for (size_t i = first; i < tokens.size(); ++i) {
    if (i > first) joined += ' ';
    joined.append(tokens[i]);
  }
  return keep(made, escape_control_chars(joined));
}

// A thread id. Most are a few plain digits, which cannot overflow and are
// read here at once; anything else takes the full parse.
std::optional<int64_t> parse_tid(std::string_view value) {
  if (!value.empty() && value.size() <= 18 && std::all_of(value.begin(), value.end(), is_digit)) {
    int64_t tid = 0;
    for (char c : value) tid = tid * 10 + (c - '0');
    return tid;
  }
  auto n = parse_i64(value);
  if (!n.ok()) return std::nullopt;
  return n.value();
}

bool is_container_column(std::string_view name) { return name == "EP" || name == "PNO" || name == "TNO"; }

// One distinct column name of the header and what the parse does with it.
struct Slot {
  std::string name;
  bool id = false, tid = false, pid = false, command = false, container = false;
};

// One token a line of some kind puts to use: the slot it fills, its
// position in the line, and what becomes of its value.
struct Step {
  size_t slot = 0;
  size_t pos = 0;
  bool command = false;  // escaped wherever it stands
  bool tid = false;      // read as the thread's id
  bool store = false;    // kept among the line's columns
};

// What a line of one kind does with its tokens, worked out once from the
// header: the steps by slot in name order (the order a line's columns are
// kept in) and, within a slot the header names twice, from the last
// position back, so the later of two same-named columns that a line
// reaches wins, as it would column by column. The token at `width - 1`
// takes the rest of the line.
struct Plan {
  std::vector<Step> steps;
  size_t width = 0;
};

// The header's columns, where the id column ends, and the plan of each
// kind of line.
struct Columns {
  std::vector<Slot> slots;
  Plan container_line;  // every column but the id
  Plan marker_line;     // "---" under the second column: from it on
  Plan process_line;    // all but the id and container columns
  size_t boundary = 0;
};

// The plan of a line whose tokens fill the header columns `layout` in
// order, using the slots `use` picks and storing those `store` picks.
template <typename Use, typename Store>
Plan make_plan(const std::vector<Slot>& slots, const std::vector<size_t>& slot_of, const std::vector<size_t>& layout,
               Use&& use, Store&& store) {
  Plan plan;
  plan.width = layout.size();
  for (size_t pos = 0; pos < layout.size(); ++pos) {
    const size_t s = slot_of[layout[pos]];
    const Slot& slot = slots[s];
    if (use(slot)) plan.steps.push_back({s, pos, slot.command, slot.tid, store(slot)});
  }
  std::sort(plan.steps.begin(), plan.steps.end(),
            [](const Step& a, const Step& b) { return a.slot != b.slot ? a.slot < b.slot : a.pos > b.pos; });
  return plan;
}

Columns make_columns(const std::vector<std::string>& names) {
  Columns columns;
  std::vector<std::string> distinct = names;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  for (std::string& name : distinct) {
    Slot slot;
    slot.id = name == "ID";
    slot.tid = name == "TID";
    slot.pid = name == "PID";
    slot.command = name == "CMD";
    slot.container = is_container_column(name);
    slot.name = std::move(name);
    columns.slots.push_back(std::move(slot));
  }
  // Per header column its slot; and which header columns each kind of
  // line's tokens fill, in token order.
  std::vector<size_t> slot_of, every, marker, process;
  for (size_t i = 0; i < names.size(); ++i) {
    const auto it = std::lower_bound(columns.slots.begin(), columns.slots.end(), names[i],
                                     [](const Slot& s, const std::string& n) { return s.name < n; });
    slot_of.push_back(static_cast<size_t>(it - columns.slots.begin()));
    every.push_back(i);
    if (i > 0) marker.push_back(i);
    if (!it->id && !it->container) process.push_back(i);
  }
  const auto& slots = columns.slots;
  // A container line keeps all but its id; "TID" names its own thread.
  columns.container_line = make_plan(
      slots, slot_of, every, [](const Slot& s) { return !s.id; }, [](const Slot& s) { return !s.tid; });
  // A process line never keeps "PID"; under a "---" marker neither the
  // container columns nor "TID" are kept either (the TID still names the
  // thread).
  const auto kept = [](const Slot& s) { return !s.pid; };
  columns.process_line = make_plan(
      slots, slot_of, process, [&](const Slot& s) { return s.tid || kept(s); }, kept);
  const auto kept_under_marker = [](const Slot& s) { return !s.pid && !s.container && !s.tid; };
  columns.marker_line = make_plan(
      slots, slot_of, marker, [&](const Slot& s) { return s.tid || kept_under_marker(s); }, kept_under_marker);
  return columns;
}

// Calls `each(step, value)` for each step of `plan` the line's tokens
// reach, one per slot: the value a view of the line, or of a string kept
// in `made`.
template <typename Each>
void for_each_value(const Plan& plan, const std::vector<std::string_view>& tokens, MadeValues& made, Each&& each) {
  const size_t n = std::min(tokens.size(), plan.width);
  const std::vector<Step>& steps = plan.steps;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (step.pos >= n) continue;
    each(step, step.pos + 1 == plan.width ? rest_value(tokens, step.pos, made)
                                          : token_value(step.command, tokens[step.pos], made));
    while (i + 1 < steps.size() && steps[i + 1].slot == step.slot) ++i;
  }
}

}  // namespace

// What one read-out entry's views point into: the listing's text (with its
// header's names), the values made for it, and every line's columns laid
// end to end, each thread a run of them. Filled once, then never changed,
// so the views stay where they point.
struct ProcessListing::EntryStorage {
  std::shared_ptr<const Table> table;
  MadeValues made;
  std::vector<ListedColumns::value_type> cells;
  std::vector<ListedThreads::value_type> threads;

  // The columns from cells[first] to the last one added.
  ListedColumns columns_from(size_t first) const { return {cells.data() + first, cells.size() - first}; }

  // A container line's columns (all but "ID" and "TID"); its own thread
  // keeps all but the container columns too.
  ListedColumns add_container_line(const Columns& columns, const std::vector<std::string_view>& tokens) {
    const size_t first = cells.size();
    std::optional<int64_t> tid;
    for_each_value(columns.container_line, tokens, made, [&](const Step& step, std::string_view value) {
      if (step.tid) tid = parse_tid(value);
      if (step.store) cells.emplace_back(columns.slots[step.slot].name, value);
    });
    const size_t own = cells.size();
    for (size_t i = first; i < own; ++i) {
      const ListedColumns::value_type cell = cells[i];
      if (!is_container_column(cell.first)) cells.push_back(cell);
    }
    if (tid) threads.emplace_back(*tid, columns_from(own));
    return {cells.data() + first, own - first};
  }

  // A process line's thread, laid by `plan`.
  void add_process_line(const Columns& columns, const Plan& plan, const std::vector<std::string_view>& tokens) {
    const size_t first = cells.size();
    std::optional<int64_t> tid;
    for_each_value(plan, tokens, made, [&](const Step& step, std::string_view value) {
      if (step.tid) tid = parse_tid(value);
      if (step.store) cells.emplace_back(columns.slots[step.slot].name, value);
    });
    if (tid) threads.emplace_back(*tid, columns_from(first));
  }

  // The threads in TID order, a TID listed again taking its later line.
  // A listing's TIDs mostly ascend, so most entries need no sort.
  void order_threads() {
    const auto before = [](const ListedThreads::value_type& a, const ListedThreads::value_type& b) {
      return a.first < b.first;
    };
    const auto not_before = [](const ListedThreads::value_type& a, const ListedThreads::value_type& b) {
      return a.first >= b.first;
    };
    if (std::adjacent_find(threads.begin(), threads.end(), not_before) == threads.end()) return;
    std::stable_sort(threads.begin(), threads.end(), before);
    auto out = threads.begin();
    for (auto it = threads.begin(); it != threads.end(); ++it)
      if (std::next(it) == threads.end() || std::next(it)->first != it->first) *out++ = *it;
    threads.erase(out, threads.end());
  }
};

namespace {

// Calls `each(line, start)` for every line of text[from, to), "\r\n"
// line ends and a final "\n" handled as one.
template <typename Each>
void for_each_line(std::string_view text, size_t from, size_t to, Each&& each) {
  size_t pos = from;
  while (pos < to) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos || end > to) end = to;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    each(line, pos);
    pos = end + 1;
  }
}

}  // namespace

const std::vector<std::string>& zelps_arguments() {
  static const std::vector<std::string> args = {
      "-c", "1", "-p", "-d", "-n", "-x", "-o", "id:10,ep:10,pno:10,pid:15,tno:5,tid:15,cpu:7,mem:15,com:256"};
  return args;
}

ProcessListing run_zelps(HelperRunner& runner, uint64_t timeout_secs, HelperBackoff* backoff) {
  if (backoff != nullptr && !backoff->may_ask()) return {};
  const std::string program = paths::host_path(paths::kZelps).string();
  RunLimits limits;
  limits.stdout_cap = kZelpsOutputCap;
  limits.stderr_to_null = true;
  auto run = runner.run_limited(program, zelps_arguments(), timeout_secs, limits);
  if (!run.ok()) {
    const std::string& message = run.error().message;
    if (message.rfind("failed to spawn ", 0) == 0) return {};
    if (timed_out(run.error())) {
      log_warn(kTarget, "zelps timed out; killed", {{"error", log_display(message)}, {"timeout_secs", timeout_secs}});
      if (backoff != nullptr) backoff->timed_out();
    } else {
      log_warn(kTarget, "failed to wait for zelps", {{"error", log_display(message)}});
    }
    return {};
  }
  if (backoff != nullptr) backoff->answered();
  HelperOutput& output = run.value();
  if (output.stdout_truncated) {
    log_warn(kTarget, "zelps output exceeded cap; truncating", {{"max_bytes", kZelpsOutputCap}});
  } else if (!output.status.success()) {
    log_warn(kTarget, "zelps exited with error", {{"status", log_display(output.status.text())}});
    return {};
  }
  std::string bytes = std::move(run.value().stdout_bytes);
  if (is_valid_utf8(bytes)) return parse_zelps_output(std::move(bytes));
  return parse_zelps_output(utf8_lossy(bytes));
}

struct ProcessListing::Table {
  std::string text;
  Columns columns;
};

ProcessListing parse_zelps_output(std::string text) {
  ProcessListing listing;
  auto table = std::make_shared<ProcessListing::Table>();
  table->text = std::move(text);
  const std::string_view all = table->text;
  if (all.empty()) return listing;
  size_t header_end = all.find('\n');
  if (header_end == std::string_view::npos) header_end = all.size();
  std::string_view header = all.substr(0, header_end);
  if (!header.empty() && header.back() == '\r') header.remove_suffix(1);
  std::vector<std::string> names;
  for (std::string_view token : split_unicode_whitespace(header)) names.push_back(normalize_header_token(token));
  if (names.empty()) return listing;
  Columns& columns = table->columns;
  columns = make_columns(names);
  columns.boundary = id_boundary(header);

  // Only container lines are looked at closely here; the lines between
  // them belong to the container before.
  ProcessListing::Segment* current = nullptr;
  size_t lines = 0;
  std::vector<std::string_view> tokens;
  for_each_line(all, header_end + 1, all.size(), [&](std::string_view line, size_t start) {
    ++lines;
    if (line.empty() || !is_container_line(line, columns.boundary)) return;
    split_unicode_whitespace(line, tokens);
    if (tokens.empty()) return;
    const auto id = parse_u32(tokens[0]);
    if (!id.ok()) return;
    if (current != nullptr) {
      current->end = start;
      current->lines = lines - 1 - current->lines;
    }
    // `lines` holds the count before the segment until the segment ends.
    current = &(listing.segments_[id.value()] = ProcessListing::Segment{start, all.size(), lines - 1});
  });
  if (current != nullptr) current->lines = lines - current->lines;
  listing.table_ = std::move(table);
  return listing;
}

std::vector<uint32_t> ProcessListing::ids() const {
  std::vector<uint32_t> out;
  out.reserve(segments_.size());
  for (const auto& [id, segment] : segments_) out.push_back(id);
  return out;
}

std::optional<ListedContainer> ProcessListing::find(uint32_t id) const {
  auto it = segments_.find(id);
  if (it == segments_.end()) return std::nullopt;
  const Segment& segment = it->second;
  const std::string_view all = table_->text;
  const Columns& columns = table_->columns;
  auto storage = std::make_shared<EntryStorage>();
  storage->table = table_;
  // Every line adds at most one cell per slot, the container line twice
  // that (its columns and its own thread); reserved up front, since the
  // columns are views of the cells and a cell must not move once added.
  storage->cells.reserve((segment.lines + 1) * columns.slots.size());
  storage->threads.reserve(segment.lines);
  ListedContainer entry;
  // Room for the tokens of an ordinary line at once, rather than growing
  // to it on the first line of every entry.
  std::vector<std::string_view> tokens;
  tokens.reserve(kTokensReserved);
  bool first = true;
  for_each_line(all, segment.begin, segment.end, [&](std::string_view line, size_t) {
    if (line.empty()) return;
    split_unicode_whitespace(line, tokens);
    if (tokens.empty()) return;
    if (first) {
      // The segment starts at a container line with a valid id.
      first = false;
      entry.columns = storage->add_container_line(columns, tokens);
      return;
    }
    // Container lines inside the segment carry no valid id: skipped. The
    // tokens of a line under a "---" marker stand one column to the right
    // of a container line's.
    if (is_container_line(line, columns.boundary)) return;
    storage->add_process_line(columns, tokens[0] == "---" ? columns.marker_line : columns.process_line, tokens);
  });
  storage->order_threads();
  entry.threads = ListedThreads(storage->threads.data(), storage->threads.size());
  entry.storage_ = std::move(storage);
  return entry;
}

ListedContainer ProcessListing::at(uint32_t id) const {
  auto entry = find(id);
  if (!entry) throw std::out_of_range("no container " + std::to_string(id));
  return std::move(*entry);
}

std::string normalize_header_token(std::string_view token) {
  std::string name = utf8_to_upper(token);
  if (name == "COM") return "CMD";
  if (name == "SPEED") return "CPU";
  return name;
}

std::string escape_control_chars(std::string_view text) {
  const auto needs_escape = [&](size_t i) -> size_t {
    if (!needs_escape_at(text, i)) return 0;
    return static_cast<unsigned char>(text[i]) == 0xC2 ? 2 : 1;
  };
  size_t first = 0;
  while (first < text.size() && needs_escape(first) == 0) ++first;
  if (first == text.size()) return std::string(text);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(text.substr(0, first));
  for (size_t i = first; i < text.size();) {
    const size_t len = needs_escape(i);
    if (len == 0) {
      out += text[i++];
      continue;
    }
    const unsigned cp = len == 1 ? static_cast<unsigned char>(text[i]) : static_cast<unsigned char>(text[i + 1]);
    out += "\\x";
    out += kHex[cp >> 4];
    out += kHex[cp & 0xF];
    i += len;
  }
  return out;
}

std::map<std::string, nlohmann::json> processes_to_json(const ListedThreads& threads) {
  std::map<std::string, nlohmann::json> out;
  for (const auto& [tid, columns] : threads) out.emplace(std::to_string(tid), columns_to_json(columns));
  return out;
}

nlohmann::json columns_to_json(const ListedColumns& columns) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [name, value] : columns) object[std::string(name)] = std::string(value);
  return object;
}

}  // namespace tessorim
