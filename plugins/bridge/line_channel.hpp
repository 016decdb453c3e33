// The unbounded channel that carries the plugin runner's standard-output
// lines from its reader thread to the exchange waiting for a reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace tessorim {

// One item: a whole output line (line end included), or a read error.
struct RunnerLine {
  bool is_error = false;
  std::string text;  // the line, or the error's text
};

class LineChannel {
 public:
  enum class Recv { Item, Closed, Timeout };

  // Sender side. Returns false when the receiver is gone (the reader
  // should then stop).
  bool send(RunnerLine item);
  // The sender is done; a waiting receiver sees Closed once the queue is empty.
  void close_sender();

  // Receiver side. Removes the lines that wait in the queue and returns
  // how many there were; a read error there stays for receive() to see.
  size_t drop_waiting_lines();
  // Receiver side. Waits until an item arrives, the sender closes, or the
  // deadline passes (none waits without a limit).
  Recv receive(std::optional<std::chrono::steady_clock::time_point> deadline, RunnerLine& out);
  // The receiver is gone; later sends fail.
  void drop_receiver();

  // The receiver hands back the text of a line it is done with, so that
  // the sender reads the next long line into memory already in use; only
  // the last one given is kept. The sender takes it (empty when none).
  void give_back(std::string text);
  std::string take_spare();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RunnerLine> items_;
  std::string spare_;
  bool sender_closed_ = false;
  bool receiver_gone_ = false;
};

}  // namespace tessorim
