// A tiny HTTP listener on 127.0.0.1 for the crash-report tests: records
// every request (head and body) and answers 200, or never answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessorim::testing {

// The head excludes the blank line that ends it. If that line did not arrive, head holds
// everything received and body is empty.
struct HttpRequest {
  std::string head;
  std::string body;
};

// One background thread accepts and reads connections one at a time. It shares requests_ with the
// test under mu_, while held_ belongs to the thread until the destructor has joined it.
class LoopbackHttp {
 public:
  explicit LoopbackHttp(bool answer = true) : answer_(answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below, so parallel
    // test runs do not collide.
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses the listening socket at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttp() {
    // The thread sees the flag after its current poll or request. Joining comes before the closes,
    // so no descriptor is closed while the thread uses it.
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

  // Waits until `count` requests arrived or the time-out passed.
  std::vector<HttpRequest> wait_for(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    // On a time-out the caller gets a copy of what has arrived, which may be fewer than count.
    cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      if (!answer_) {
        // Kept open so that the client waits for a reply; such connections are not recorded.
        held_.push_back(c);  // accept, then stay silent
        continue;
      }
      HttpRequest req = read_request(c);
      const char* reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (void)::write(c, reply, std::char_traits<char>::length(reply));
      ::close(c);
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(std::move(req));
      cv_.notify_all();
    }
  }

  static HttpRequest read_request(int c) {
    std::string data;
    char buf[8192];
    size_t header_end = std::string::npos;
    size_t want = 0;
    while (true) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          std::string head = data.substr(0, header_end);
          size_t cl = head.find("Content-Length: ");
          // "Content-Length: " is 16 characters long, and the match is case-sensitive. Without the
          // header no body is awaited.
          want = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
        }
      }
      // The 4 is the length of the blank-line marker: with header_end 100 and want 20, reading
      // stops at 124 bytes.
      if (header_end != std::string::npos && data.size() >= header_end + 4 + want) break;
    }
    if (header_end == std::string::npos) return {data, ""};
    return {data.substr(0, header_end), data.substr(header_end + 4)};
  }

  bool answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> held_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HttpRequest> requests_;
};

}  // namespace tessorim::testing
