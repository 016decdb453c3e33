/*
 * One mutex guards a queue of lines going to the receiver and a single spare buffer coming back.
 * Either side can end the exchange by setting a flag that is never cleared, so a channel cannot be
 * reopened.
 */
#include "plugins/bridge/line_channel.hpp"

#include <utility>

namespace tessorim {

bool LineChannel::send(RunnerLine item) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (receiver_gone_) return false;
    items_.push_back(std::move(item));
  }
  cv_.notify_all();
  return true;
}

void LineChannel::close_sender() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    sender_closed_ = true;
  }
  cv_.notify_all();
}

LineChannel::Recv LineChannel::receive(std::optional<std::chrono::steady_clock::time_point> deadline,
                                       RunnerLine& out) {
  std::unique_lock<std::mutex> lock(mu_);
  const auto ready = [this] { return !items_.empty() || sender_closed_; };
  if (deadline) {
    // The predicate is tested before the deadline counts, so an item already queued is returned
    // even when the deadline has passed.
    if (!cv_.wait_until(lock, *deadline, ready)) return Recv::Timeout;
  } else {
    cv_.wait(lock, ready);
  }
  // Closed comes only after the queue is drained; lines sent before the close still arrive.
  if (items_.empty()) return Recv::Closed;
  out = std::move(items_.front());
  items_.pop_front();
  return Recv::Item;
}

size_t LineChannel::drop_waiting_lines() {
  std::lock_guard<std::mutex> lock(mu_);
  size_t dropped = 0;
  // With line, line, error queued, this returns 2 and leaves the error in front.
  while (!items_.empty() && !items_.front().is_error) {
    items_.pop_front();
    ++dropped;
  }
  return dropped;
}

void LineChannel::drop_receiver() {
  std::lock_guard<std::mutex> lock(mu_);
  receiver_gone_ = true;
  items_.clear();
  spare_ = std::string();
}

void LineChannel::give_back(std::string text) {
  std::string old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (receiver_gone_) return;
    old.swap(spare_);
    spare_ = std::move(text);
  }
  // Freed outside the lock.
}

std::string LineChannel::take_spare() {
  std::string out;
  std::lock_guard<std::mutex> lock(mu_);
  out.swap(spare_);
  return out;
}

}  // namespace tessorim
