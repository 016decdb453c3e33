/*
 * Lends out a bounded number of database connections and takes each back when its PooledConnection
 * is destroyed or assigned over. acquire tries the idle connections, then opens a new one if the
 * count allows, then queues; give_back serves the first waiter before the idle list. mu_ guards
 * the lists, the count and the closed flag, and is not held while a connection is opened, pinged
 * or closed. open_ counts slots, so it includes connections lent out, being checked or still being
 * opened. The pool must be owned by a shared_ptr, since acquire calls shared_from_this.
 */
#include "db/engine/connection_pool.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace tessorim {

namespace {
constexpr const char* kTarget = "tessorim_db::engine";
constexpr std::chrono::milliseconds kFirstRetryWait{10};
}  // namespace

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back first; overwriting conn_ would drop it and leave its
    // slot counted in open_.
    give_back();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    created_ = other.created_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_), created_);
  pool_.reset();
  conn_.reset();
}

ConnectionPool::ConnectionPool(ConnectionOpener opener, PoolOptions options)
    : opener_(std::move(opener)), options_(options) {}

ConnectionPool::~ConnectionPool() = default;

Result<void, std::string> ConnectionPool::open_first() {
  TimePoint now = clock().steady_now();
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The slot is taken before the unlocked opening, so that an acquire running meanwhile counts
    // it against max_connections.
    ++open_;
  }
  auto conn = open_with_retry(now + options_.acquire_timeout);
  std::lock_guard<std::mutex> lk(mu_);
  if (!conn.ok()) {
    --open_;
    return std::move(conn).error();
  }
  TimePoint t = clock().steady_now();
  idle_.push_back(Idle{std::move(conn).value(), t, t});
  return {};
}

Result<std::unique_ptr<Connection>, std::string> ConnectionPool::open_with_retry(TimePoint deadline,
                                                                                 std::optional<TimePoint> begin) {
  const bool short_outage = begin && options_.outage_wait > std::chrono::milliseconds::zero();
  // The outage wait runs from the start of the acquisition, so time already spent queued or
  // pinging counts against it.
  const TimePoint outage_deadline = short_outage ? std::min(deadline, *begin + options_.outage_wait) : deadline;
  // The deadline in force: the outage wait while no server answers.
  auto until = [&] { return short_outage && server_down_.load() ? outage_deadline : deadline; };
  // Found down by an earlier acquisition: one attempt, no retries, so that
  // an operation after another costs no wait of its own while it lasts.
  const bool known_down = short_outage && server_down_.load();
  TimePoint start = clock().steady_now();
  auto left_at_begin = std::chrono::duration_cast<std::chrono::milliseconds>(until() - start);
  // Waits double from 10 ms but never exceed a fifth of the time that was
  // left when the opening began.
  auto cap = std::max(std::chrono::milliseconds(1), left_at_begin / 5);
  // With 2000 ms left the cap is 400 ms and the waits go 10, 20, 40, 80, 160, 320, 400, 400; with
  // 30 ms left the cap is 6 ms, and so is the first wait.
  auto wait = std::min(kFirstRetryWait, cap);
  // The reason of the last refused attempt, so that a time-out says why.
  std::string last_cause;
  auto timed_out = [&] {
    std::string text = kPoolTimedOut;
    if (!last_cause.empty()) text += " (last attempt: " + last_cause + ")";
    return text;
  };
  for (;;) {
    TimePoint now = clock().steady_now();
    if (now >= until()) return timed_out();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until() - now);
    OpenResult r = opener_(left);
    if (r.ok()) {
      set_server_down(false);
      return std::move(r).value();
    }
    OpenError& err = r.error();
    // The flag is shared by all acquisitions. A refusal from a server that did answer clears it,
    // which moves until() back to the full deadline.
    set_server_down(err.no_server);
    if (!err.retryable) return std::move(err.text);
    last_cause = err.cause.empty() ? err.text : err.cause;
    if (known_down && err.no_server) return timed_out();
    now = clock().steady_now();
    if (now >= until()) return timed_out();
    clock().sleep_for(std::min<std::chrono::nanoseconds>(wait, until() - now));
    wait = std::min(wait * 2, cap);
  }
}

void ConnectionPool::set_server_down(bool down) {
  // The exchange comes first, so the flag is updated even without an outage wait; its old value
  // lets just one of several concurrent callers log a change.
  if (server_down_.exchange(down) == down || options_.outage_wait <= std::chrono::milliseconds::zero()) return;
  if (down)
    log_warn(kTarget, "database server not answering; each operation waits briefly for a connection until one opens",
             {{"wait_ms", static_cast<uint64_t>(options_.outage_wait.count())}});
  else
    log_info(kTarget, "database server answering again");
}

Result<PooledConnection, std::string> ConnectionPool::acquire() {
  TimePoint start = clock().steady_now();
  TimePoint deadline = start + options_.acquire_timeout;
  auto finish = [&](std::unique_ptr<Connection> c, TimePoint created) -> Result<PooledConnection, std::string> {
    if (clock().steady_now() - start > options_.slow_acquire)
      log_warn(kTarget, "acquired connection, but time to acquire exceeded slow threshold");
    return PooledConnection(shared_from_this(), std::move(c), created);
  };
  std::unique_lock<std::mutex> lk(mu_);
  bool my_turn = false;  // woken as the first waiter: go ahead of the queue
  for (;;) {
    if (closed_) return std::string(kPoolClosed);
    // A newcomer queues behind those already waiting even when a connection or slot is free.
    if (waiters_.empty() || my_turn) {
      my_turn = false;
      while (!idle_.empty()) {
        // The connection returned last is tried first. It stays counted in open_ while it is
        // checked without the lock, so nobody opens another in its place.
        Idle it = std::move(idle_.back());
        idle_.pop_back();
        TimePoint now = clock().steady_now();
        bool expired = now - it.idle_since >= options_.idle_timeout || now - it.created >= options_.max_lifetime;
        lk.unlock();
        bool usable = !expired && it.conn->ping();
        if (usable) return finish(std::move(it.conn), it.created);
        // Closed before the count drops, so that close() cannot see zero while this connection is
        // still closing.
        it.conn.reset();
        lk.lock();
        --open_;
        drained_.notify_all();
        if (closed_) return std::string(kPoolClosed);
      }
      if (open_ < options_.max_connections) {
        ++open_;
        lk.unlock();
        auto conn = open_with_retry(deadline, start);
        if (!conn.ok()) {
          lk.lock();
          --open_;
          // The freed slot must be passed on, or the next waiter could sleep until its deadline
          // with room to open.
          wake_first_to_open();
          drained_.notify_all();
          return std::move(conn).error();
        }
        return finish(std::move(conn).value(), clock().steady_now());
      }
    }
    Waiter w;
    waiters_.push_back(&w);
    for (;;) {
      if (w.handed || w.may_open || closed_) break;
      auto left = deadline - clock().steady_now();
      if (left <= std::chrono::nanoseconds::zero()) break;
      w.cv.wait_for(lk, left);
    }
    // The queue holds a pointer to w on this stack, so it must be gone before w is. Whoever hands
    // over a connection or a turn has already removed it; after a time-out or close() it is still
    // there.
    auto pos = std::find(waiters_.begin(), waiters_.end(), &w);
    if (pos != waiters_.end()) waiters_.erase(pos);
    // Tested before closed_ and the time-out: a connection handed over at the last moment is still
    // counted in open_, and dropping it here would leave close() waiting for it.
    if (w.handed) {
      Idle it = std::move(*w.handed);
      lk.unlock();
      return finish(std::move(it.conn), it.created);
    }
    if (closed_) return std::string(kPoolClosed);
    if (!w.may_open) {
      // Timed out; a turn passed to us meanwhile goes to the next waiter.
      return std::string(kPoolTimedOut);
    }
    my_turn = true;
  }
}

void ConnectionPool::wake_first_to_open() {
  if (waiters_.empty()) return;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->may_open = true;
  w->cv.notify_one();
}

void ConnectionPool::give_back(std::unique_ptr<Connection> conn, TimePoint created) {
  TimePoint now = clock().steady_now();
  std::unique_lock<std::mutex> lk(mu_);
  // On a closed pool nothing is kept, which is how connections lent out before close() bring the
  // count down to zero.
  bool keep = !closed_ && conn->healthy() && now - created < options_.max_lifetime;
  if (!keep) {
    lk.unlock();
    conn.reset();
    lk.lock();
    --open_;
    wake_first_to_open();
    drained_.notify_all();
    return;
  }
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    // Handed over directly, so a newcomer cannot take it from the idle list first. The slot only
    // changes hands and open_ stays as it is.
    w->handed = Idle{std::move(conn), created, now};
    w->cv.notify_one();
    return;
  }
  idle_.push_back(Idle{std::move(conn), created, now});
}

void ConnectionPool::close() {
  std::deque<Idle> idle;
  std::unique_lock<std::mutex> lk(mu_);
  closed_ = true;
  idle.swap(idle_);
  open_ -= idle.size();
  for (Waiter* w : waiters_) w->cv.notify_one();
  lk.unlock();
  idle.clear();
  lk.lock();
  // This wait has no time limit: a thread that calls close() while it holds a PooledConnection of
  // this pool waits for itself.
  drained_.wait(lk, [&] { return open_ == 0; });
}

bool ConnectionPool::is_closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

size_t ConnectionPool::open_count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return open_;
}

}  // namespace tessorim
