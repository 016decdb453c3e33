/*
 * Reads burst events from the database, pairs them into intervals and renders those as a text
 * table. build_bursting_events_query fetches the window plus the last state before it, and
 * load_bursting_events decodes the rows in the order the query sets. pair_burst_intervals depends
 * on that order, by container and then by time, and needs the same window to cut intervals at its
 * edges. render_interval_table works on the finished intervals and an optional width, which
 * stdout_terminal_width supplies for a terminal.
 */
#include "cli/bursting/interval_report.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "db/engine/dialect.hpp"
#include "db/engine/row_decode.hpp"
#include "db/engine/statements.hpp"
#include "db/engine/text_row.hpp"
#include "db/migrations/table_names.hpp"

namespace tessorim::bursting {

namespace {

// An ID must be non-empty and made of ASCII letters, digits, dot, underscore or hyphen. Bytes of a
// multi-byte character fall outside these ranges and are refused.
bool server_id_allowed(const std::string& id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// A cell's text cut into pieces of at most `width` characters (UTF-8
// sequences kept whole), at least one piece.
std::vector<std::string> wrap(const std::string& text, size_t width) {
  std::vector<std::string> pieces;
  std::string piece;
  size_t chars = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length of a UTF-8 sequence. If the text ends inside one, substr
    // takes just the bytes that are left.
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    // Cutting before the next character, not after the last, avoids an empty piece at the end:
    // 2024-01-05 at width 4 gives 2024, -01- and 05.
    if (chars == width) {
      pieces.push_back(piece);
      piece.clear();
      chars = 0;
    }
    piece += text.substr(i, len);
    ++chars;
    i += len;
  }
  pieces.push_back(piece);
  return pieces;
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string border(const std::vector<size_t>& widths, const char* left, const char* fill, const char* mid,
                   const char* right) {
  std::string line = left;
  for (size_t c = 0; c < widths.size(); ++c) {
    if (c > 0) line += mid;
    line += repeat(fill, widths[c]);
  }
  return line + right;
}

}  // namespace

Result<BoundQuery, std::string> build_bursting_events_query(const SqlDialect& dialect, const std::string& server_id,
                                                            int64_t from, int64_t to, std::optional<uint32_t> zel_id) {
  if (!server_id_allowed(server_id)) return std::string(kInvalidServerId);
  const std::string table(schema::kBurstingEvents);
  uint32_t n = 1;
  BoundQuery q;
  // Stores the value at the moment its placeholder is written, so the parameters follow the order
  // of the SQL text. Moving a clause means moving its bind call with it.
  auto bind = [&](SqlValue v) {
    q.params.push_back(std::move(v));
    return dialect.placeholder(n);
  };
  // Called once for each half of the query and binds the ID anew each time; without an ID it adds
  // neither text nor parameter.
  auto container = [&]() -> std::string {
    return zel_id ? " AND zel_id = " + bind(SqlValue::Int(*zel_id)) : std::string();
  };
  std::string window = "SELECT zel_id, timestamp, event_type FROM " + table + " WHERE server_id = " +
                       bind(SqlValue::Text(server_id));
  window += " AND timestamp >= " + bind(SqlValue::Int(from));
  window += " AND timestamp <= " + bind(SqlValue::Int(to));
  window += container();
  // The second half finds each container's latest event before the window. Without it a burst that
  // began earlier and still runs at from would be missed.
  std::string before = "SELECT b.zel_id, b.timestamp, b.event_type FROM " + table +
                       " b INNER JOIN ( SELECT zel_id, MAX(timestamp) AS max_ts FROM " + table +
                       " WHERE server_id = " + bind(SqlValue::Text(server_id));
  before += " AND timestamp < " + bind(SqlValue::Int(from));
  before += container();
  // The server ID is tested again outside the subquery, because another server can hold the same
  // container ID and time stamp.
  before += " GROUP BY zel_id ) sub ON b.zel_id = sub.zel_id AND b.timestamp = sub.max_ts WHERE b.server_id = " +
            bind(SqlValue::Text(server_id));
  // pair_burst_intervals needs this order: it takes neighbouring rows with one ID as a group and
  // reads them forward in time.
  q.sql = "SELECT * FROM (" + window + " UNION " + before + ")" + dialect.derived_table_alias("combined") +
          " ORDER BY zel_id, timestamp";
  return q;
}

Result<std::vector<StoredBurstEvent>> load_bursting_events(const DbPool& pool, const std::string& server_id,
                                                           int64_t from, int64_t to, std::optional<uint32_t> zel_id) {
  auto q = build_bursting_events_query(pool.dialect(), server_id, from, to, zel_id);
  if (!q.ok()) return CoreError::config(q.error());
  auto rows = fetch_rows(pool, q.value().sql, q.value().params);
  if (!rows.ok()) return std::move(rows).error();
  std::vector<StoredBurstEvent> events;
  events.reserve(rows.value().size());
  for (const TextRow& row : rows.value()) {
    // The type is cut to its low 16 bits, so 65537 becomes 1. A row without a value gets 0, which
    // the pairing does not take as a start.
    const int64_t kind = row_get_i64(row, "event_type").value_or(0);
    events.push_back({row_get_i64(row, "zel_id").value_or(0), row_get_i64(row, "timestamp").value_or(0),
                      static_cast<int16_t>(static_cast<uint16_t>(kind & 0xFFFF))});
  }
  return events;
}

// Type 1 opens an interval and other types close it. For a window of 100 to 200, a start at 90, a
// stop at 120 and a start at 150 give 100-120 and 150-200.
std::vector<BurstingInterval> pair_burst_intervals(const std::vector<StoredBurstEvent>& events, int64_t from,
                                                   int64_t to) {
  std::vector<BurstingInterval> out;
  size_t i = 0;
  while (i < events.size()) {
    const int64_t id = events[i].zel_id;
    size_t end = i;
    while (end < events.size() && events[end].zel_id == id) ++end;
    bool open = false;
    int64_t start = from;
    size_t k = i;
    // An event from before the window sets just the opening state; the start stays at from, so the
    // interval does not reach back past the window.
    if (events[k].timestamp < from) {
      open = events[k].event_type == 1;
      ++k;
    }
    for (; k < end; ++k) {
      if (events[k].event_type == 1) {
        // A repeated start keeps the earlier start time, and a stop with nothing open is passed
        // over.
        if (!open) {
          start = events[k].timestamp;
          open = true;
        }
      } else if (open) {
        out.push_back({id, start, events[k].timestamp});
        open = false;
      }
    }
    // Still open after the container's last event, so the interval is closed at the window's end.
    if (open) out.push_back({id, start, to});
    i = end;
  }
  return out;
}

// Gives local time, or a dash when the time cannot be converted or the year does not fit four
// digits. Stamps are whole seconds, so the fraction is a fixed run of zeros.
std::string format_event_time(int64_t timestamp) {
  std::time_t t = static_cast<std::time_t>(timestamp);
  std::tm tm {};
  if (::localtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.000000", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string render_interval_table(const std::vector<BurstingInterval>& intervals, std::optional<size_t> width) {
  std::vector<std::vector<std::string>> rows = {{"ID", "From", "To"}};
  for (const auto& iv : intervals)
    rows.push_back({std::to_string(iv.zel_id), format_event_time(iv.start), format_event_time(iv.end)});
  // Column widths: the widest text plus one blank on each side.
  std::vector<size_t> widths(3, 0);
  for (const auto& r : rows)
    for (size_t c = 0; c < 3; ++c) widths[c] = std::max(widths[c], r[c].size() + 2);
  if (width) {
    // Narrow the widest column a character at a time until the table (its
    // four rules included) fits, never below one character of text.
    auto total = [&] { return widths[0] + widths[1] + widths[2] + 4; };
    // A one-digit ID gives widths 4, 28 and 28, so 64 in total. At a terminal width of 60 the two
    // date columns lose two each, taking turns because the first of equal columns is chosen.
    while (total() > *width) {
      auto widest = std::max_element(widths.begin(), widths.end());
      // Three is one character plus its two blanks. Below that wrap would get no room for text, so
      // on a very narrow terminal the table stays wider than the screen.
      if (*widest <= 3) break;
      --*widest;
    }
  }
  std::vector<std::string> lines;
  lines.push_back(border(widths, "┌", "─", "┬", "┐"));
  for (size_t r = 0; r < rows.size(); ++r) {
    std::vector<std::vector<std::string>> cells(3);
    size_t height = 1;
    for (size_t c = 0; c < 3; ++c) {
      cells[c] = wrap(rows[r][c], widths[c] - 2);
      height = std::max(height, cells[c].size());
    }
    // A table row takes as many lines as its tallest cell has pieces; shorter cells are filled
    // with blanks.
    for (size_t h = 0; h < height; ++h) {
      std::string line = "│";
      for (size_t c = 0; c < 3; ++c) {
        if (c > 0) line += "┆";
        const std::string text = h < cells[c].size() ? cells[c][h] : "";
        size_t chars = 0;
        // UTF-8 continuation bytes are not counted, so the padding goes by characters and the
        // right edge stays aligned.
        for (unsigned char ch : text) chars += (ch & 0xC0) != 0x80 ? 1 : 0;
        line += " " + text + std::string(widths[c] - 2 - chars, ' ') + " ";
      }
      lines.push_back(line + "│");
    }
    // The header is row 0, so an empty interval list still gives a frame with headings.
    if (r == 0) lines.push_back(border(widths, "╞", "═", "╪", "╡"));
  }
  lines.push_back(border(widths, "└", "─", "┴", "┘"));
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

// Without a terminal, or when it reports zero columns, there is no width and the table keeps its
// full size, so output to a file or pipe is not wrapped.
std::optional<size_t> stdout_terminal_width() {
  if (!::isatty(STDOUT_FILENO)) return std::nullopt;
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return static_cast<size_t>(ws.ws_col);
}

}  // namespace tessorim::bursting
