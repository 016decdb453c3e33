// One open connection of a client library, as the pool and the statement
// operations see it. Each backend implements it over its C client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "db/engine/row_decode.hpp"
#include "db/engine/sql_value.hpp"

namespace tessorim {

// Client texts the pool itself produces.
inline constexpr const char* kPoolTimedOut = "pool timed out while waiting for an open connection";
inline constexpr const char* kPoolClosed = "attempted to acquire a connection on a closed pool";
inline constexpr const char* kNoRows = "no rows returned by a query that expected to return at least one row";

// Receives a result as the client reads it. `columns` comes once, before
// the first row (or after the last read when there is none); `row` then
// gets each row, whose cells it may move from. A false return stops the
// reading: the rest of the result is discarded, and that is no failure.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void columns(const std::vector<RawColumn>& columns) = 0;
  virtual bool row(std::vector<RawCell>& cells) = 0;
};

// Errors carry the client's display text ("error returned from database:
// ..."), never the SQL.
class Connection {
 public:
  virtual ~Connection() = default;
  // Prepares (or reuses) the statement, binds the values in order, runs it
  // and returns the rows affected.
  virtual Result<uint64_t, std::string> execute(const std::string& sql, const std::vector<SqlValue>& params) = 0;
  // The same, reading every row of the result into memory.
  virtual Result<RawResult, std::string> query(const std::string& sql, const std::vector<SqlValue>& params) = 0;
  // The same, handing each row to `sink` as it is read instead of holding
  // the whole result. A connection without a reader of its own reads the
  // result whole and hands its rows on.
  virtual Result<void, std::string> query_each(const std::string& sql, const std::vector<SqlValue>& params,
                                               RowSink& sink) {
    auto r = query(sql, params);
    if (!r.ok()) return std::move(r).error();
    sink.columns(r->columns);
    for (auto& row : r->rows)
      if (!sink.row(row)) break;
    return {};
  }
  // Runs a "COPY ... FROM STDIN" statement, sending the pieces `next`
  // appends to its (emptied) argument until it returns false; the rows
  // copied. Only the PostgreSQL client has it.
  virtual Result<uint64_t, std::string> copy_in(const std::string& sql,
                                                const std::function<bool(std::string&)>& next) {
    (void)sql;
    (void)next;
    return std::string("error with configuration: COPY FROM STDIN needs a PostgreSQL database");
  }
  // Runs a transaction-control statement (BEGIN, COMMIT, ROLLBACK).
  virtual Result<void, std::string> control(const char* sql) = 0;
  // The client's liveness check.
  virtual bool ping() = 0;
  // False once the connection failed in a way that makes it unusable.
  virtual bool healthy() const = 0;
};

// The base of the client adapters: execute() and query() over the one
// statement runner each client implements.
class ClientConnection : public Connection {
 public:
  Result<uint64_t, std::string> execute(const std::string& sql, const std::vector<SqlValue>& params) override {
    return run(sql, params, nullptr);
  }
  Result<RawResult, std::string> query(const std::string& sql, const std::vector<SqlValue>& params) override {
    struct Collect : RowSink {
      RawResult out;
      void columns(const std::vector<RawColumn>& columns) override { out.columns = columns; }
      bool row(std::vector<RawCell>& cells) override {
        out.rows.push_back(std::move(cells));
        return true;
      }
    } collect;
    auto r = run(sql, params, &collect);
    if (!r.ok()) return std::move(r).error();
    return std::move(collect.out);
  }
  Result<void, std::string> query_each(const std::string& sql, const std::vector<SqlValue>& params,
                                       RowSink& sink) override {
    auto r = run(sql, params, &sink);
    if (!r.ok()) return std::move(r).error();
    return {};
  }

 protected:
  // Prepares (or reuses) the statement, binds `params` and runs it; hands
  // its rows to `out` when set. Returns the rows affected.
  virtual Result<uint64_t, std::string> run(const std::string& sql, const std::vector<SqlValue>& params,
                                            RowSink* out) = 0;
};

// Why a connection could not be opened; `retryable` for a refused
// connection and the PostgreSQL "too many" / "cannot connect now" answers.
struct OpenError {
  std::string text;
  bool retryable = false;
  int server_code = 0;  // the MySQL server's error number, when it sent one
  // No server answered (refused, unreachable): the pool counts it as down.
  bool no_server = false;
  // The short reason of the attempt ("Connection refused") that a pool
  // time-out quotes; the text when empty.
  std::string cause = {};
};

using OpenResult = Result<std::unique_ptr<Connection>, OpenError>;
// Opens one connection with at most `time_left` to spend.
using ConnectionOpener = std::function<OpenResult(std::chrono::milliseconds time_left)>;

}  // namespace tessorim
