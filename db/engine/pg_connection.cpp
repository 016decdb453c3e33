#include "db/engine/pg_connection.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "core/shared_library.hpp"
#include "core/texts/numbers.hpp"
#include "db/engine/peer_liveness.hpp"
#include "db/engine/pg_copy.hpp"
#include "db/engine/statement_cache.hpp"

namespace tessorim {

namespace {

constexpr size_t kStatementCacheSize = 100;

// libpq is loaded when the first PostgreSQL URL is checked or opened: with
// its security and directory libraries it costs a process megabytes of
// resident pages, which a daemon or tool on another backend does not pay.
constexpr const char* kPqLibrary = "libpq.so.5";

// The libpq functions this adapter calls.
#define TESSORIM_PQ_FUNCTIONS(X) X(PQclear) X(PQcmdStatus) X(PQcmdTuples) X(PQconnectdbParams) X(PQconninfoFree) \
  X(PQconninfoParse) X(PQerrorMessage) X(PQexec) X(PQexecParams) X(PQexecPrepared) X(PQfinish) X(PQfname) \
  X(PQfreemem) X(PQftype) X(PQgetResult) X(PQgetisnull) X(PQgetlength) X(PQgetvalue) X(PQnfields) X(PQntuples) \
  X(PQprepare) X(PQputCopyData) X(PQputCopyEnd) X(PQresultErrorField) X(PQresultStatus) X(PQsetNoticeProcessor) \
  X(PQsocket) X(PQstatus)

struct PqApi {
  TESSORIM_LIBRARY_FUNCTIONS(TESSORIM_PQ_FUNCTIONS)
};

// The loaded functions, or the configuration error that names the library.
Result<const PqApi*, std::string> load_pq() {
  return load_library<PqApi>(kPqLibrary, "error with configuration: the PostgreSQL client library");
}

// The loaded functions; only called once load_pq() succeeded (every
// connection is opened after it).
const PqApi& pq() { return *process_library<PqApi>(kPqLibrary).value(); }

// Type OIDs of the built-in types the readings know.
constexpr Oid kBool = 16, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kFloat4 = 700, kFloat8 = 701,
              kUnknown = 705, kBpchar = 1042, kVarchar = 1043, kNumeric = 1700;
// OIDs below this are built in; above it live extension types (citext).
constexpr Oid kFirstNormalOid = 16384;

std::string trim_message(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// libpq reports a server's refusal during start-up as "...: FATAL:  text".
std::string pg_connect_error_text(const std::string& message) {
  for (const char* marker : {"FATAL:  ", "ERROR:  "}) {
    size_t p = message.find(marker);
    if (p != std::string::npos) return "error returned from database: " + trim_message(message.substr(p + 8));
  }
  return "error communicating with database: " + trim_message(message);
}

// Whether the server itself refused (libpq quotes its FATAL answer) rather
// than no server answering at all.
bool pg_server_answered(const std::string& message) {
  return message.find("FATAL:  ") != std::string::npos || message.find("ERROR:  ") != std::string::npos;
}

// The reason at the end of libpq's first line: "connection to server at
// ..., port 5432 failed: Connection refused" gives "Connection refused".
std::string pg_connect_cause(const std::string& message) {
  std::string first = trim_message(message.substr(0, message.find('\n')));
  size_t colon = first.rfind(": ");
  return colon == std::string::npos ? first : first.substr(colon + 2);
}

bool pg_connect_retryable(const std::string& message) {
  return message.find("Connection refused") != std::string::npos ||
         message.find("too many clients already") != std::string::npos ||            // 53300
         message.find("remaining connection slots are reserved") != std::string::npos ||  // 53300
         message.find("the database system is starting up") != std::string::npos ||   // 57P03
         message.find("the database system is shutting down") != std::string::npos ||  // 57P03
         message.find("the database system is in recovery mode") != std::string::npos;  // 57P03
}

struct Prepared {
  std::string name;
};

class PgConnection : public ClientConnection {
 public:
  explicit PgConnection(PGconn* conn) : conn_(conn), cache_(kStatementCacheSize, [this](Prepared p) { deallocate(p); }) {}
  ~PgConnection() override {
    closing_ = true;
    cache_.clear();
    pq().PQfinish(conn_);
  }

  Result<void, std::string> control(const char* sql) override {
    PGresult* res = pq().PQexec(conn_, sql);
    std::string err;
    if (pq().PQresultStatus(res) != PGRES_COMMAND_OK)
      err = result_error(res);
    else if (std::string_view(sql) == "COMMIT" && std::string_view(pq().PQcmdStatus(res)) == "ROLLBACK")
      // A transaction in which a statement failed is rolled back by its
      // COMMIT, which the server still answers without an error.
      err = "error returned from database: the transaction was rolled back, since a statement in it had failed";
    pq().PQclear(res);
    if (!err.empty()) return err;
    return {};
  }

  bool ping() override {
    if (pq().PQstatus(conn_) != CONNECTION_OK) return false;
    PGresult* res = pq().PQexec(conn_, "SELECT 1");
    bool ok = pq().PQresultStatus(res) == PGRES_TUPLES_OK;
    pq().PQclear(res);
    return ok;
  }
  bool healthy() const override { return pq().PQstatus(conn_) == CONNECTION_OK; }

  Result<uint64_t, std::string> copy_in(const std::string& sql,
                                        const std::function<bool(std::string&)>& next) override {
    PGresult* res = pq().PQexec(conn_, sql.c_str());
    if (pq().PQresultStatus(res) != PGRES_COPY_IN) {
      std::string err = result_error(res);
      pq().PQclear(res);
      drain();
      return err;
    }
    pq().PQclear(res);
    // Each piece goes as it is made; a piece the client cannot send ends
    // the copy with an error, which the server answers by failing it.
    std::string piece;
    const char* abort_text = nullptr;
    for (bool more = true; more;) {
      piece.clear();
      more = next(piece);
      if (!piece.empty() && pq().PQputCopyData(conn_, piece.data(), static_cast<int>(piece.size())) != 1) {
        abort_text = "sending the copied rows failed";
        break;
      }
    }
    if (pq().PQputCopyEnd(conn_, abort_text) != 1) {
      std::string err = "error communicating with database: " + trim_message(pq().PQerrorMessage(conn_));
      drain();
      return err;
    }
    res = pq().PQgetResult(conn_);
    std::string err;
    uint64_t copied = 0;
    if (pq().PQresultStatus(res) != PGRES_COMMAND_OK) {
      err = result_error(res);
    } else if (const char* n = pq().PQcmdTuples(res); n != nullptr && *n != '\0') {
      auto v = parse_u64(n);
      if (v.ok()) copied = v.value();
    }
    pq().PQclear(res);
    drain();
    if (!err.empty()) return err;
    return copied;
  }

 private:
  // Reads the results still queued after a statement, so the connection
  // is ready for the next one.
  void drain() {
    while (PGresult* rest = pq().PQgetResult(conn_)) pq().PQclear(rest);
  }

  void deallocate(const Prepared& p) {
    if (closing_ || pq().PQstatus(conn_) != CONNECTION_OK) return;
    std::string sql = "DEALLOCATE " + p.name;
    pq().PQclear(pq().PQexec(conn_, sql.c_str()));
  }

  std::string result_error(PGresult* res) {
    const char* primary = res ? pq().PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (primary != nullptr && pq().PQstatus(conn_) == CONNECTION_OK) return std::string("error returned from database: ") + primary;
    return "error communicating with database: " + trim_message(pq().PQerrorMessage(conn_));
  }

  // The name of an extension type, looked up once per connection.
  std::string type_name(Oid oid) {
    auto it = type_names_.find(oid);
    if (it != type_names_.end()) return it->second;
    std::string oid_text = std::to_string(oid);
    const char* values[] = {oid_text.c_str()};
    PGresult* res = pq().PQexecParams(conn_, "SELECT typname FROM pg_type WHERE oid = $1::oid", 1, nullptr, values, nullptr,
                                 nullptr, 0);
    std::string name = "OID " + oid_text;
    if (pq().PQresultStatus(res) == PGRES_TUPLES_OK && pq().PQntuples(res) > 0) name = pq().PQgetvalue(res, 0, 0);
    pq().PQclear(res);
    type_names_[oid] = name;
    return name;
  }

  std::string builtin_type_name(Oid oid) {
    switch (oid) {
      case kBool: return "BOOL";
      case kName: return "NAME";
      case kInt8: return "INT8";
      case kInt2: return "INT2";
      case kInt4: return "INT4";
      case kText: return "TEXT";
      case kFloat4: return "FLOAT4";
      case kFloat8: return "FLOAT8";
      case kUnknown: return "UNKNOWN";
      case kBpchar: return "BPCHAR";
      case kVarchar: return "VARCHAR";
      case kNumeric: return "NUMERIC";
      default: break;
    }
    if (oid >= kFirstNormalOid) return type_name(oid);
    return "OID " + std::to_string(oid);
  }

  Result<uint64_t, std::string> run(const std::string& sql, const std::vector<SqlValue>& params,
                                    RowSink* out) override {
    // A statement is prepared with the declared types of its parameters,
    // so the same text with other parameter kinds gets its own statement.
    std::vector<Oid> types(params.size());
    std::string key = sql;
    key += '\x01';
    for (size_t i = 0; i < params.size(); ++i) {
      switch (params[i].kind()) {
        case SqlValue::Kind::Int:
        case SqlValue::Kind::Null: types[i] = kInt8; key += 'i'; break;
        case SqlValue::Kind::Float: types[i] = kFloat8; key += 'f'; break;
        case SqlValue::Kind::Text: types[i] = kText; key += 't'; break;
      }
    }
    Prepared* prepared = cache_.find(key);
    if (prepared == nullptr) {
      std::string name = "tessorim_s" + std::to_string(++counter_);
      PGresult* res = pq().PQprepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(types.size()),
                                types.empty() ? nullptr : types.data());
      if (pq().PQresultStatus(res) != PGRES_COMMAND_OK) {
        std::string err = result_error(res);
        pq().PQclear(res);
        return err;
      }
      pq().PQclear(res);
      prepared = cache_.put(key, Prepared{name});
    }
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    std::vector<int> lengths(params.size(), 0);
    std::vector<int> formats(params.size(), 0);
    for (size_t i = 0; i < params.size(); ++i) {
      const SqlValue& v = params[i];
      switch (v.kind()) {
        case SqlValue::Kind::Int: texts[i] = std::to_string(v.as_int()); break;
        case SqlValue::Kind::Float: texts[i] = pg_float_text(v.as_float()); break;
        case SqlValue::Kind::Text: break;
        case SqlValue::Kind::Null: continue;
      }
      // Texts go as binary parameters: the bytes exactly as given.
      const std::string& bytes = v.kind() == SqlValue::Kind::Text ? v.as_text() : texts[i];
      values[i] = bytes.c_str();
      lengths[i] = static_cast<int>(bytes.size());
      formats[i] = v.kind() == SqlValue::Kind::Text ? 1 : 0;
    }
    std::string name = prepared->name;
    PGresult* res = pq().PQexecPrepared(conn_, name.c_str(), static_cast<int>(params.size()),
                                   values.empty() ? nullptr : values.data(), lengths.empty() ? nullptr : lengths.data(),
                                   formats.empty() ? nullptr : formats.data(), 0);
    ExecStatusType st = pq().PQresultStatus(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      std::string err = result_error(res);
      pq().PQclear(res);
      return err;
    }
    uint64_t affected = 0;
    if (const char* n = pq().PQcmdTuples(res); n != nullptr && *n != '\0') {
      auto v = parse_u64(n);
      if (v.ok()) affected = v.value();
    }
    if (out != nullptr && st == PGRES_TUPLES_OK) read_rows(res, *out);
    pq().PQclear(res);
    return affected;
  }

  void read_rows(PGresult* res, RowSink& out) {
    int ncols = pq().PQnfields(res);
    int nrows = pq().PQntuples(res);
    std::vector<Oid> oids(static_cast<size_t>(ncols));
    std::vector<bool> text_type(static_cast<size_t>(ncols), false);
    std::vector<RawColumn> columns;
    for (int c = 0; c < ncols; ++c) {
      Oid oid = pq().PQftype(res, c);
      oids[static_cast<size_t>(c)] = oid;
      std::string tname = builtin_type_name(oid);
      text_type[static_cast<size_t>(c)] = oid == kText || oid == kVarchar || oid == kBpchar || oid == kName ||
                                          oid == kUnknown || (oid >= kFirstNormalOid && tname == "citext");
      columns.push_back({pq().PQfname(res, c), tname == "citext" ? "CITEXT" : tname});
    }
    out.columns(columns);
    std::vector<RawCell> row;
    for (int r = 0; r < nrows; ++r) {
      row.assign(static_cast<size_t>(ncols), RawCell{});
      for (int c = 0; c < ncols; ++c) {
        RawCell& cell = row[static_cast<size_t>(c)];
        if (pq().PQgetisnull(res, r, c)) continue;
        std::string_view value(pq().PQgetvalue(res, r, c), static_cast<size_t>(pq().PQgetlength(res, r, c)));
        Oid oid = oids[static_cast<size_t>(c)];
        if (oid == kInt8 || oid == kInt4 || oid == kInt2) {
          auto v = parse_i64(value);
          cell.kind = v.ok() ? CellKind::Int : CellKind::Unsupported;
          cell.int_value = v.ok() ? v.value() : 0;
          cell.int_bits = oid == kInt8 ? 64 : oid == kInt4 ? 32 : 16;
        } else if (oid == kFloat8) {
          auto v = parse_f64(value);
          cell.kind = v.ok() ? CellKind::Float : CellKind::Unsupported;
          cell.float_value = v.ok() ? v.value() : 0;
        } else if (oid == kNumeric) {
          cell.kind = CellKind::Decimal;
          cell.text = std::string(value);
        } else if (text_type[static_cast<size_t>(c)]) {
          cell.kind = CellKind::Text;
          cell.text = std::string(value);
        } else {
          cell.kind = CellKind::Unsupported;
        }
      }
      if (!out.row(row)) break;
    }
  }

  PGconn* conn_;
  bool closing_ = false;
  uint64_t counter_ = 0;
  std::unordered_map<Oid, std::string> type_names_;
  StatementCache<Prepared> cache_;
};

}  // namespace

Result<void, std::string> check_pg_url(const std::string& url) {
  if (auto loaded = load_pq(); !loaded.ok()) return std::move(loaded).error();
  char* err = nullptr;
  PQconninfoOption* opts = pq().PQconninfoParse(url.c_str(), &err);
  if (opts == nullptr) {
    std::string text = "error with configuration: " + trim_message(err ? err : "invalid connection URL");
    if (err) pq().PQfreemem(err);
    return text;
  }
  pq().PQconninfoFree(opts);
  return {};
}

OpenResult open_pg_connection(const std::string& url, std::chrono::milliseconds time_left) {
  if (auto loaded = load_pq(); !loaded.ok()) return OpenError{std::move(loaded).error(), false, 0};
  std::string timeout = std::to_string(std::max<int64_t>(2, (time_left.count() + 999) / 1000));
  const char* keys[] = {"dbname", "connect_timeout", "client_encoding", nullptr};
  const char* values[] = {url.c_str(), timeout.c_str(), "UTF8", nullptr};
  PGconn* conn = pq().PQconnectdbParams(keys, values, 1);
  if (conn == nullptr) return OpenError{"error communicating with database: out of memory", false, 0};
  if (pq().PQstatus(conn) != CONNECTION_OK) {
    std::string msg = pq().PQerrorMessage(conn);
    pq().PQfinish(conn);
    OpenError err{pg_connect_error_text(msg), pg_connect_retryable(msg), 0};
    err.no_server = !pg_server_answered(msg);
    if (err.no_server) err.cause = pg_connect_cause(msg);
    return err;
  }
  // Server notices (such as "drop cascades to ...") are not errors and
  // must not reach standard error.
  pq().PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  watch_peer_liveness(pq().PQsocket(conn));
  return OpenResult(std::unique_ptr<Connection>(std::make_unique<PgConnection>(conn)));
}

}  // namespace tessorim
