// A bounded pool of client connections shared by every copy of a DbPool:
// at most N open, waiting callers served first come first served, idle
// connections pinged before reuse and closed after their idle time or
// lifetime, refused opens retried with a capped back-off until the
// acquire time-out (or the shorter outage wait while no server answers).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "db/engine/connection.hpp"

namespace tessorim {

// The pool's limits; the defaults are the system's fixed settings.
// How a SQLite database file is opened: created when missing (the daemon,
// the schema tool), or one that must exist, read-write or read-only (the
// tools, which write no file where there is no database).
enum class SqliteOpen { Create, Existing, ReadOnly };

struct PoolOptions {
  size_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout{30000};
  std::chrono::milliseconds idle_timeout{600000};
  std::chrono::milliseconds max_lifetime{1800000};
  std::chrono::milliseconds slow_acquire{2000};
  // When set, an acquisition that finds no server answering (refused,
  // unreachable) opens for at most this long, and the ones after it make a
  // single attempt until an open succeeds again; a server that answers,
  // even to say it is busy, and a full pool are still waited for the whole
  // acquire_timeout. Zero: every acquisition may take the acquire_timeout.
  std::chrono::milliseconds outage_wait{0};
  Clock* clock = nullptr;  // real_clock() when null
  SqliteOpen sqlite_open = SqliteOpen::Create;
};

class ConnectionPool;

// A connection taken from the pool; it goes back when this is dropped.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  ~PooledConnection();
  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }

 private:
  friend class ConnectionPool;
  PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> conn,
                   std::chrono::steady_clock::time_point created)
      : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}
  void give_back();
  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<Connection> conn_;
  std::chrono::steady_clock::time_point created_;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  ConnectionPool(ConnectionOpener opener, PoolOptions options);
  ~ConnectionPool();

  // Opens the first connection and keeps it idle; fails with the open error.
  Result<void, std::string> open_first();
  // A connection within the acquire time-out, or kPoolTimedOut (followed by
  // " (last attempt: <cause>)" when opens were refused), kPoolClosed or the
  // error of opening a new one.
  Result<PooledConnection, std::string> acquire();
  // Refuses new acquisitions, closes idle connections and waits until the
  // handed-out ones came back. A caller must not hold one while closing.
  void close();
  bool is_closed() const;
  // Connections open right now (idle and handed out).
  size_t open_count() const;
  // The clock the pool measures its waits with.
  Clock& clock() const { return options_.clock ? *options_.clock : real_clock(); }

 private:
  friend class PooledConnection;
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Idle {
    std::unique_ptr<Connection> conn;
    TimePoint created;
    TimePoint idle_since;
  };
  struct Waiter {
    std::optional<Idle> handed;
    bool may_open = false;
    std::condition_variable cv;
  };

  void give_back(std::unique_ptr<Connection> conn, TimePoint created);
  // Opens until `deadline`; with `outage_wait`, no later than that after
  // `begin` while no server answers.
  Result<std::unique_ptr<Connection>, std::string> open_with_retry(TimePoint deadline,
                                                                   std::optional<TimePoint> begin = std::nullopt);
  // Records whether the last attempt found a server; logs each change.
  void set_server_down(bool down);
  // Under the lock: let the first waiter open a connection of its own.
  void wake_first_to_open();

  ConnectionOpener opener_;
  PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable drained_;
  std::deque<Idle> idle_;
  std::deque<Waiter*> waiters_;
  size_t open_ = 0;
  bool closed_ = false;
  // The last open attempt found no server (cleared by one that did).
  std::atomic<bool> server_down_{false};
};

}  // namespace tessorim
