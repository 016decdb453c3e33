#include "db/engine/mysql_connection.hpp"

#include <mysql.h>

#include <algorithm>
#include <cstring>

#include "core/shared_library.hpp"
#include "core/texts/numbers.hpp"
#include "db/engine/peer_liveness.hpp"
#include "db/engine/statement_cache.hpp"

namespace tessorim {

namespace {

constexpr size_t kStatementCacheSize = 100;

// MariaDB Connector/C is loaded when the first MySQL connection is opened:
// with the TLS libraries it needs it costs a process about 2 MB of
// resident pages, which a daemon or tool on another backend does not pay.
constexpr const char* kMariadbLibrary = "libmariadb.so.3";

// The client functions this adapter calls.
#define TESSORIM_MARIADB_FUNCTIONS(X) X(mysql_close) X(mysql_errno) X(mysql_error) X(mysql_fetch_fields) \
  X(mysql_free_result) X(mysql_get_socket) X(mysql_init) X(mysql_options) X(mysql_ping) X(mysql_real_connect) X(mysql_real_query) \
  X(mysql_sqlstate) X(mysql_stmt_affected_rows) X(mysql_stmt_attr_set) X(mysql_stmt_bind_param) \
  X(mysql_stmt_bind_result) X(mysql_stmt_close) X(mysql_stmt_errno) X(mysql_stmt_error) X(mysql_stmt_execute) \
  X(mysql_stmt_fetch) X(mysql_stmt_fetch_column) X(mysql_stmt_field_count) X(mysql_stmt_free_result) \
  X(mysql_stmt_init) X(mysql_stmt_param_count) X(mysql_stmt_prepare) X(mysql_stmt_reset) \
  X(mysql_stmt_result_metadata) X(mysql_stmt_sqlstate) X(mysql_stmt_store_result)

struct MariadbApi {
  TESSORIM_LIBRARY_FUNCTIONS(TESSORIM_MARIADB_FUNCTIONS)
};

// The loaded functions, or the configuration error that names the library.
Result<const MariadbApi*, std::string> load_mariadb() {
  return load_library<MariadbApi>(kMariadbLibrary, "error with configuration: the MariaDB client library");
}

// The loaded functions; only called once load_mariadb() succeeded (every
// connection is opened after it).
const MariadbApi& maria() { return *process_library<MariadbApi>(kMariadbLibrary).value(); }
constexpr unsigned kBinaryCharset = 63;
constexpr const char* kBadEncoding = "error with configuration: invalid percent-encoding in URL";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// "error returned from database: 1045 (28000): Access denied ..." for a
// server error; "error communicating with database: ..." for the client's.
std::string mysql_error_text(unsigned code, const char* sqlstate, const char* message) {
  if (code > 0 && code < 2000)
    return "error returned from database: " + std::to_string(code) + " (" + (sqlstate ? sqlstate : "HY000") +
           "): " + (message ? message : "");
  return std::string("error communicating with database: ") + (message ? message : "unknown error");
}

bool is_transport_error(unsigned code) {
  return code == 2006 || code == 2013 || code == 2055 || code == 2002 || code == 2003;
}

const char* mysql_type_name(enum_field_types t, unsigned flags) {
  bool uns = (flags & UNSIGNED_FLAG) != 0;
  switch (t) {
    case MYSQL_TYPE_TINY: return uns ? "TINYINT UNSIGNED" : "TINYINT";
    case MYSQL_TYPE_SHORT: return uns ? "SMALLINT UNSIGNED" : "SMALLINT";
    case MYSQL_TYPE_INT24: return uns ? "MEDIUMINT UNSIGNED" : "MEDIUMINT";
    case MYSQL_TYPE_LONG: return uns ? "INT UNSIGNED" : "INT";
    case MYSQL_TYPE_LONGLONG: return uns ? "BIGINT UNSIGNED" : "BIGINT";
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING: return "VARCHAR";
    case MYSQL_TYPE_STRING: return "CHAR";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: return "BLOB";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return "DATE";
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2: return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2: return "TIMESTAMP";
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2: return "TIME";
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_NULL: return "NULL";
    default: return "OTHER";
  }
}

enum class Reading { Int, Float, Double, Decimal, String, Date, Skip };

Reading reading_for(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG: return (f.flags & UNSIGNED_FLAG) ? Reading::Skip : Reading::Int;
    case MYSQL_TYPE_FLOAT: return Reading::Float;
    case MYSQL_TYPE_DOUBLE: return Reading::Double;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return Reading::Decimal;
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      // SET columns come as STRING with the set flag; binary strings and
      // blobs carry the binary character set.
      if ((f.flags & SET_FLAG) != 0 || f.charsetnr == kBinaryCharset) return Reading::Skip;
      return Reading::String;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2: return Reading::Date;
    default: return Reading::Skip;
  }
}

// The parameter bindings of one run; the values are copied into buffers
// that live as long as this.
struct ParamBinds {
  std::vector<MYSQL_BIND> binds;
  std::vector<int64_t> ints;
  std::vector<double> floats;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;

  explicit ParamBinds(const std::vector<SqlValue>& params)
      : binds(params.size()),
        ints(params.size(), 0),
        floats(params.size(), 0),
        lengths(params.size(), 0),
        nulls(params.size(), 0) {
    for (size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      const SqlValue& v = params[i];
      switch (v.kind()) {
        case SqlValue::Kind::Int:
          ints[i] = v.as_int();
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          break;
        case SqlValue::Kind::Float:
          floats[i] = v.as_float();
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &floats[i];
          break;
        case SqlValue::Kind::Text:
          lengths[i] = static_cast<unsigned long>(v.as_text().size());
          b.buffer_type = MYSQL_TYPE_VAR_STRING;
          b.buffer = const_cast<char*>(v.as_text().data());
          b.buffer_length = lengths[i];
          b.length = &lengths[i];
          break;
        case SqlValue::Kind::Null:
          nulls[i] = 1;
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          b.is_null = &nulls[i];
          break;
      }
    }
  }
};

// The result bindings of one run: a buffer per column in the form its
// type is read in, and the reading of each fetched cell from them.
struct ResultBinds {
  std::vector<Reading> readings;
  std::vector<MYSQL_BIND> binds;
  std::vector<int64_t> ints;
  std::vector<float> floats;
  std::vector<double> doubles;
  std::vector<MYSQL_TIME> times;
  std::vector<std::string> texts;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errors;

  // Binds the `ncols` columns described by `fields`; appends each column's
  // name and type to `out` when set.
  ResultBinds(const MYSQL_FIELD* fields, unsigned ncols, std::vector<RawColumn>* out)
      : readings(ncols),
        binds(ncols),
        ints(ncols, 0),
        floats(ncols, 0),
        doubles(ncols, 0),
        times(ncols),
        texts(ncols),
        lengths(ncols, 0),
        nulls(ncols, 0),
        errors(ncols, 0) {
    for (unsigned c = 0; c < ncols; ++c) {
      const MYSQL_FIELD& f = fields[c];
      readings[c] = reading_for(f);
      if (out != nullptr) out->push_back({std::string(f.name, f.name_length), mysql_type_name(f.type, f.flags)});
      MYSQL_BIND& b = binds[c];
      std::memset(&b, 0, sizeof b);
      b.is_null = &nulls[c];
      b.length = &lengths[c];
      b.error = &errors[c];
      switch (readings[c]) {
        case Reading::Int:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[c];
          break;
        case Reading::Float:
          b.buffer_type = MYSQL_TYPE_FLOAT;
          b.buffer = &floats[c];
          break;
        case Reading::Double:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles[c];
          break;
        case Reading::Date:
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &times[c];
          b.buffer_length = sizeof(MYSQL_TIME);
          break;
        case Reading::Decimal:
        case Reading::String:
          texts[c].assign(static_cast<size_t>(f.max_length) + 1, '\0');
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = texts[c].data();
          b.buffer_length = static_cast<unsigned long>(texts[c].size());
          break;
        case Reading::Skip: b.buffer_type = MYSQL_TYPE_NULL; break;
      }
    }
  }

  // Reads column `c` of the row just fetched from `s` into `cell`; false
  // when fetching a value longer than its buffer failed.
  bool read(MYSQL_STMT* s, unsigned c, RawCell& cell) {
    if (nulls[c]) {
      cell.kind = CellKind::Null;
      return true;
    }
    switch (readings[c]) {
      case Reading::Int:
        cell.kind = CellKind::Int;
        cell.int_value = ints[c];
        break;
      case Reading::Float:
        cell.kind = CellKind::Float;
        cell.float_value = static_cast<double>(floats[c]);
        break;
      case Reading::Double:
        cell.kind = CellKind::Float;
        cell.float_value = doubles[c];
        break;
      case Reading::Date: {
        const MYSQL_TIME& t = times[c];
        bool zero = t.year == 0 && t.month == 0 && t.day == 0 && t.hour == 0 && t.minute == 0 && t.second == 0 &&
                    t.second_part == 0;
        // The zero date passes the integer reading's NULL test and reads
        // as 0; other dates have no reading.
        if (zero) {
          cell.kind = CellKind::Int;
          cell.int_value = 0;
          cell.int_bits = 0;
        } else {
          cell.kind = CellKind::Unsupported;
        }
        break;
      }
      case Reading::Decimal:
      case Reading::String: {
        cell.kind = readings[c] == Reading::Decimal ? CellKind::Decimal : CellKind::Text;
        if (lengths[c] <= texts[c].size()) {
          cell.text.assign(texts[c].data(), lengths[c]);
          break;
        }
        // Longer than the reported maximum: fetch the whole value.
        std::string whole(lengths[c], '\0');
        unsigned long whole_len = 0;
        MYSQL_BIND tb;
        std::memset(&tb, 0, sizeof tb);
        tb.buffer_type = MYSQL_TYPE_STRING;
        tb.buffer = whole.data();
        tb.buffer_length = static_cast<unsigned long>(whole.size());
        tb.length = &whole_len;
        if (maria().mysql_stmt_fetch_column(s, &tb, c, 0) != 0) return false;
        whole.resize(std::min<size_t>(whole_len, whole.size()));
        cell.text = std::move(whole);
        break;
      }
      case Reading::Skip: cell.kind = CellKind::Unsupported; break;
    }
    return true;
  }
};

class MysqlConnection : public ClientConnection {
 public:
  explicit MysqlConnection(MYSQL* db) : db_(db), cache_(kStatementCacheSize, [](MYSQL_STMT* s) { maria().mysql_stmt_close(s); }) {}
  ~MysqlConnection() override {
    cache_.clear();
    maria().mysql_close(db_);
  }

  Result<void, std::string> control(const char* sql) override {
    if (maria().mysql_real_query(db_, sql, std::strlen(sql)) != 0) return connection_error();
    return {};
  }

  bool ping() override { return healthy_ && maria().mysql_ping(db_) == 0; }
  bool healthy() const override { return healthy_; }

 private:
  std::string connection_error() {
    unsigned code = maria().mysql_errno(db_);
    if (is_transport_error(code)) healthy_ = false;
    return mysql_error_text(code, maria().mysql_sqlstate(db_), maria().mysql_error(db_));
  }
  std::string statement_error(MYSQL_STMT* s) {
    unsigned code = maria().mysql_stmt_errno(s);
    if (is_transport_error(code)) healthy_ = false;
    return mysql_error_text(code, maria().mysql_stmt_sqlstate(s), maria().mysql_stmt_error(s));
  }

  // The statement of `sql`, from the cache or newly prepared.
  Result<MYSQL_STMT*, std::string> prepared(const std::string& sql) {
    if (MYSQL_STMT** cached = cache_.find(sql); cached != nullptr) return *cached;
    MYSQL_STMT* s = maria().mysql_stmt_init(db_);
    if (s == nullptr) return connection_error();
    if (maria().mysql_stmt_prepare(s, sql.data(), sql.size()) != 0) {
      std::string text = statement_error(s);
      maria().mysql_stmt_close(s);
      return text;
    }
    cache_.put(sql, s);
    return s;
  }

  Result<uint64_t, std::string> run(const std::string& sql, const std::vector<SqlValue>& params,
                                    RowSink* out) override {
    auto stmt = prepared(sql);
    if (!stmt.ok()) return std::move(stmt).error();
    MYSQL_STMT* s = stmt.value();
    auto fail = [&](std::string text) -> Result<uint64_t, std::string> {
      maria().mysql_stmt_free_result(s);
      maria().mysql_stmt_reset(s);
      if (!healthy_) cache_.erase(sql);
      return text;
    };
    unsigned expected = maria().mysql_stmt_param_count(s);
    if (expected != params.size())
      return fail("error returned from database: statement expects " + std::to_string(expected) + " parameters, " +
                  std::to_string(params.size()) + " given");
    ParamBinds binds(params);
    if (!params.empty() && maria().mysql_stmt_bind_param(s, binds.binds.data()) != 0) return fail(statement_error(s));
    if (maria().mysql_stmt_execute(s) != 0) return fail(statement_error(s));
    unsigned ncols = maria().mysql_stmt_field_count(s);
    if (ncols == 0) {
      uint64_t affected = maria().mysql_stmt_affected_rows(s);
      maria().mysql_stmt_reset(s);
      return affected == static_cast<uint64_t>(-1) ? uint64_t{0} : affected;
    }
    my_bool update_max = 1;
    maria().mysql_stmt_attr_set(s, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    if (maria().mysql_stmt_store_result(s) != 0) return fail(statement_error(s));
    MYSQL_RES* meta = maria().mysql_stmt_result_metadata(s);
    if (meta == nullptr) return fail(statement_error(s));
    std::vector<RawColumn> columns;
    ResultBinds cells(maria().mysql_fetch_fields(meta), ncols, out != nullptr ? &columns : nullptr);
    maria().mysql_free_result(meta);
    if (out != nullptr) out->columns(columns);
    if (maria().mysql_stmt_bind_result(s, cells.binds.data()) != 0) return fail(statement_error(s));
    uint64_t count = 0;
    std::vector<RawCell> row;
    for (;;) {
      int rc = maria().mysql_stmt_fetch(s);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return fail(statement_error(s));
      ++count;
      if (out == nullptr) continue;
      row.assign(ncols, RawCell{});
      for (unsigned c = 0; c < ncols; ++c)
        if (!cells.read(s, c, row[c])) return fail(statement_error(s));
      if (!out->row(row)) break;
    }
    maria().mysql_stmt_free_result(s);
    maria().mysql_stmt_reset(s);
    return count;
  }

  MYSQL* db_;
  bool healthy_ = true;
  StatementCache<MYSQL_STMT*> cache_;
};

}  // namespace

Result<MysqlOptions, std::string> parse_mysql_url(std::string_view url) {
  constexpr std::string_view kScheme = "mysql://";
  if (url.substr(0, kScheme.size()) != kScheme)
    return std::string("error with configuration: URL scheme is not mysql://");
  std::string_view rest = url.substr(kScheme.size());
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  MysqlOptions o;
  std::string_view authority = rest;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    auto db = percent_decode(rest.substr(slash + 1));
    if (!db) return std::string(kBadEncoding);
    o.database = *db;
  }
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::string_view user = userinfo, pass;
    if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      user = userinfo.substr(0, colon);
      pass = userinfo.substr(colon + 1);
    }
    auto u = percent_decode(user);
    auto p = percent_decode(pass);
    if (!u || !p) return std::string(kBadEncoding);
    o.user = *u;
    o.password = *p;
  }
  std::string_view host = authority;
  if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    if (!port.empty()) {
      auto n = parse_u32(port);
      if (!n.ok() || n.value() == 0 || n.value() > 65535)
        return std::string("error with configuration: invalid port number in URL");
      o.port = n.value();
    }
  }
  if (!host.empty()) o.host = std::string(host);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return std::string(kBadEncoding);
    if (key == "socket") o.socket = *value;
  }
  return o;
}

OpenResult open_mysql_connection(const MysqlOptions& o, std::chrono::milliseconds time_left) {
  if (auto loaded = load_mariadb(); !loaded.ok()) return OpenError{std::move(loaded).error(), false, 0};
  MYSQL* db = maria().mysql_init(nullptr);
  if (db == nullptr) return OpenError{"error communicating with database: out of memory", false, 0};
  unsigned timeout = static_cast<unsigned>(std::max<int64_t>(1, (time_left.count() + 999) / 1000));
  maria().mysql_options(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  maria().mysql_options(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (o.read_timeout_secs > 0) maria().mysql_options(db, MYSQL_OPT_READ_TIMEOUT, &o.read_timeout_secs);
  if (o.write_timeout_secs > 0) maria().mysql_options(db, MYSQL_OPT_WRITE_TIMEOUT, &o.write_timeout_secs);
  unsigned protocol = o.socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  maria().mysql_options(db, MYSQL_OPT_PROTOCOL, &protocol);
  const char* db_name = o.database.empty() ? nullptr : o.database.c_str();
  if (maria().mysql_real_connect(db, o.socket ? nullptr : o.host.c_str(), o.user.c_str(), o.password.c_str(), db_name,
                         o.socket ? 0 : o.port, o.socket ? o.socket->c_str() : nullptr, 0) == nullptr) {
    unsigned code = maria().mysql_errno(db);
    std::string msg = maria().mysql_error(db);
    OpenError err{mysql_error_text(code, maria().mysql_sqlstate(db), msg.c_str()), false, code < 2000 ? static_cast<int>(code) : 0};
    // A refused TCP connection (ECONNREFUSED) is worth another try.
    // (115 is how the client reports a refusal seen by its non-blocking connect.)
    err.retryable = (code == 2002 || code == 2003) &&
                    (msg.find("(111)") != std::string::npos || msg.find("(115)") != std::string::npos);
    // Numbers from 2000 up are the client's own: no server answered.
    err.no_server = code >= 2000;
    if (err.retryable) err.cause = "Connection refused";
    maria().mysql_close(db);
    return err;
  }
  watch_peer_liveness(static_cast<int>(maria().mysql_get_socket(db)));
  return OpenResult(std::unique_ptr<Connection>(std::make_unique<MysqlConnection>(db)));
}

}  // namespace tessorim
