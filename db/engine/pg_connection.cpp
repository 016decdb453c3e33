#include "db/engine/pg_connection.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <unordered_map>

#include "core/texts/numbers.hpp"
#include "db/engine/pg_copy.hpp"
#include "db/engine/statement_cache.hpp"

namespace tessorim {

namespace {

constexpr size_t kStatementCacheSize = 100;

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
    PQfinish(conn_);
  }

  Result<void, std::string> control(const char* sql) override {
    PGresult* res = PQexec(conn_, sql);
    std::string err;
    if (PQresultStatus(res) != PGRES_COMMAND_OK) err = result_error(res);
    PQclear(res);
    if (!err.empty()) return err;
    return {};
  }

  bool ping() override {
    if (PQstatus(conn_) != CONNECTION_OK) return false;
    PGresult* res = PQexec(conn_, "SELECT 1");
    bool ok = PQresultStatus(res) == PGRES_TUPLES_OK;
    PQclear(res);
    return ok;
  }
  bool healthy() const override { return PQstatus(conn_) == CONNECTION_OK; }

  Result<uint64_t, std::string> copy_in(const std::string& sql,
                                        const std::function<bool(std::string&)>& next) override {
    PGresult* res = PQexec(conn_, sql.c_str());
    if (PQresultStatus(res) != PGRES_COPY_IN) {
      std::string err = result_error(res);
      PQclear(res);
      drain();
      return err;
    }
    PQclear(res);
    // Each piece goes as it is made; a piece the client cannot send ends
    // the copy with an error, which the server answers by failing it.
    std::string piece;
    const char* abort_text = nullptr;
    for (bool more = true; more;) {
      piece.clear();
      more = next(piece);
      if (!piece.empty() && PQputCopyData(conn_, piece.data(), static_cast<int>(piece.size())) != 1) {
        abort_text = "sending the copied rows failed";
        break;
      }
    }
    if (PQputCopyEnd(conn_, abort_text) != 1) {
      std::string err = "error communicating with database: " + trim_message(PQerrorMessage(conn_));
      drain();
      return err;
    }
    res = PQgetResult(conn_);
    std::string err;
    uint64_t copied = 0;
    if (PQresultStatus(res) != PGRES_COMMAND_OK) {
      err = result_error(res);
    } else if (const char* n = PQcmdTuples(res); n != nullptr && *n != '\0') {
      auto v = parse_u64(n);
      if (v.ok()) copied = v.value();
    }
    PQclear(res);
    drain();
    if (!err.empty()) return err;
    return copied;
  }

 private:
  // Reads the results still queued after a statement, so the connection
  // is ready for the next one.
  void drain() {
    while (PGresult* rest = PQgetResult(conn_)) PQclear(rest);
  }

  void deallocate(const Prepared& p) {
    if (closing_ || PQstatus(conn_) != CONNECTION_OK) return;
    std::string sql = "DEALLOCATE " + p.name;
    PQclear(PQexec(conn_, sql.c_str()));
  }

  std::string result_error(PGresult* res) {
    const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (primary != nullptr && PQstatus(conn_) == CONNECTION_OK) return std::string("error returned from database: ") + primary;
    return "error communicating with database: " + trim_message(PQerrorMessage(conn_));
  }

  // The name of an extension type, looked up once per connection.
  std::string type_name(Oid oid) {
    auto it = type_names_.find(oid);
    if (it != type_names_.end()) return it->second;
    std::string oid_text = std::to_string(oid);
    const char* values[] = {oid_text.c_str()};
    PGresult* res = PQexecParams(conn_, "SELECT typname FROM pg_type WHERE oid = $1::oid", 1, nullptr, values, nullptr,
                                 nullptr, 0);
    std::string name = "OID " + oid_text;
    if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0) name = PQgetvalue(res, 0, 0);
    PQclear(res);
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
      PGresult* res = PQprepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(types.size()),
                                types.empty() ? nullptr : types.data());
      if (PQresultStatus(res) != PGRES_COMMAND_OK) {
        std::string err = result_error(res);
        PQclear(res);
        return err;
      }
      PQclear(res);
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
    PGresult* res = PQexecPrepared(conn_, name.c_str(), static_cast<int>(params.size()),
                                   values.empty() ? nullptr : values.data(), lengths.empty() ? nullptr : lengths.data(),
                                   formats.empty() ? nullptr : formats.data(), 0);
    ExecStatusType st = PQresultStatus(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      std::string err = result_error(res);
      PQclear(res);
      return err;
    }
    uint64_t affected = 0;
    if (const char* n = PQcmdTuples(res); n != nullptr && *n != '\0') {
      auto v = parse_u64(n);
      if (v.ok()) affected = v.value();
    }
    if (out != nullptr && st == PGRES_TUPLES_OK) read_rows(res, *out);
    PQclear(res);
    return affected;
  }

  void read_rows(PGresult* res, RowSink& out) {
    int ncols = PQnfields(res);
    int nrows = PQntuples(res);
    std::vector<Oid> oids(static_cast<size_t>(ncols));
    std::vector<bool> text_type(static_cast<size_t>(ncols), false);
    std::vector<RawColumn> columns;
    for (int c = 0; c < ncols; ++c) {
      Oid oid = PQftype(res, c);
      oids[static_cast<size_t>(c)] = oid;
      std::string tname = builtin_type_name(oid);
      text_type[static_cast<size_t>(c)] = oid == kText || oid == kVarchar || oid == kBpchar || oid == kName ||
                                          oid == kUnknown || (oid >= kFirstNormalOid && tname == "citext");
      columns.push_back({PQfname(res, c), tname == "citext" ? "CITEXT" : tname});
    }
    out.columns(columns);
    std::vector<RawCell> row;
    for (int r = 0; r < nrows; ++r) {
      row.assign(static_cast<size_t>(ncols), RawCell{});
      for (int c = 0; c < ncols; ++c) {
        RawCell& cell = row[static_cast<size_t>(c)];
        if (PQgetisnull(res, r, c)) continue;
        std::string_view value(PQgetvalue(res, r, c), static_cast<size_t>(PQgetlength(res, r, c)));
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
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (opts == nullptr) {
    std::string text = "error with configuration: " + trim_message(err ? err : "invalid connection URL");
    if (err) PQfreemem(err);
    return text;
  }
  PQconninfoFree(opts);
  return {};
}

OpenResult open_pg_connection(const std::string& url, std::chrono::milliseconds time_left) {
  std::string timeout = std::to_string(std::max<int64_t>(2, (time_left.count() + 999) / 1000));
  const char* keys[] = {"dbname", "connect_timeout", "client_encoding", nullptr};
  const char* values[] = {url.c_str(), timeout.c_str(), "UTF8", nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (conn == nullptr) return OpenError{"error communicating with database: out of memory", false, 0};
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(conn);
    PQfinish(conn);
    OpenError err{pg_connect_error_text(msg), pg_connect_retryable(msg), 0};
    err.no_server = !pg_server_answered(msg);
    if (err.no_server) err.cause = pg_connect_cause(msg);
    return err;
  }
  // Server notices (such as "drop cascades to ...") are not errors and
  // must not reach standard error.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  return OpenResult(std::unique_ptr<Connection>(std::make_unique<PgConnection>(conn)));
}

}  // namespace tessorim
