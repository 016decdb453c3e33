// Test helper: a route to a TCP server on 127.0.0.1 that can be made to
// drop every packet, as a network does that fails without a word (a host
// switched off, a firewall that starts dropping). Both ends of a
// connection stay open, so nothing but the client's own time limits ends
// its wait.
//
// The route is a network namespace of its own: a client running inside it
// (run_inside) connects to 127.0.0.1:port(), and a forwarder outside
// carries each connection to the server's port in the test's namespace.
// cut() takes the namespace's loopback down, after which no packet of the
// client's connections arrives anywhere. A namespace needs root; without
// it unavailable_reason() says so.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessorim::testing {

class LossyRoute {
 public:
  explicit LossyRoute(uint16_t server_port) : server_port_(server_port) {
    if (::geteuid() != 0) reason_ = "a network namespace of its own needs root";
  }
  LossyRoute(const LossyRoute&) = delete;
  LossyRoute& operator=(const LossyRoute&) = delete;
  ~LossyRoute() {
    stop_ = true;
    if (forwarder_.joinable()) forwarder_.join();
    for (auto& [client, server] : pairs_) {
      ::close(client);
      ::close(server);
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (control_fd_ >= 0) ::close(control_fd_);
  }

  // Empty when the route can be made.
  const std::string& unavailable_reason() const { return reason_; }

  // Runs `body` on a thread inside the namespace and waits for it. Returns
  // what stopped the route from being made, or "" once body has run.
  std::string run_inside(const std::function<void()>& body) {
    if (!reason_.empty()) return reason_;
    std::string failed;
    // The forwarder starts here, outside, so that it reaches the server.
    forwarder_ = std::thread([this] { forward(); });
    std::thread inside([&] {
      failed = enter();
      entered_ = true;
      if (failed.empty()) body();
    });
    inside.join();
    if (!failed.empty()) stop_ = true;
    return failed;
  }

  uint16_t port() const { return port_; }

  // From now on no packet on the namespace's loopback gets through.
  bool cut() { return set_loopback(false); }
  // Packets get through again; connections that gave up stay closed.
  bool mend() { return set_loopback(true); }

  // Ends the route for good: the loopback back and every connection reset,
  // so a client still waiting on it returns at once.
  void reset_all() {
    set_loopback(true);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [client, server] : pairs_) {
      linger hard{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(server, SHUT_RDWR);
    }
  }

 private:
  // On the calling thread: a namespace of its own with its loopback up
  // and a listening socket on it.
  std::string enter() {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    control_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control_fd_ < 0 || !set_loopback(true)) return std::string("cannot bring up lo: ") + std::strerror(errno);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      return std::string("cannot listen inside the namespace: ") + std::strerror(errno);
    port_ = ntohs(addr.sin_port);
    return "";
  }

  // Interface requests go to the namespace of the socket they are made on.
  bool set_loopback(bool up) {
    if (control_fd_ < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(control_fd_, SIOCGIFFLAGS, &request) != 0) return false;
    if (up)
      request.ifr_flags |= IFF_UP;
    else
      request.ifr_flags &= ~IFF_UP;
    return ::ioctl(control_fd_, SIOCSIFFLAGS, &request) == 0;
  }

  // Outside the namespace (started by the test's thread): accepts each
  // client, connects it to the server, and carries bytes both ways.
  void forward() {
    std::vector<char> buffer(65536);
    while (!entered_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    while (!stop_ && listen_fd_ >= 0) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [client, server] : pairs_) {
          fds.push_back({client, POLLIN, 0});
          fds.push_back({server, POLLIN, 0});
        }
      }
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      if (fds[0].revents & POLLIN) accept_one();
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
        int to = partner(fds[i].fd);
        if (n <= 0) {  // one end closed: close the other as well
          drop(fds[i].fd);
          break;  // the poll list names closed descriptors now
        }
        for (ssize_t sent = 0; to >= 0 && sent < n;) {
          ssize_t w = ::write(to, buffer.data() + sent, static_cast<size_t>(n - sent));
          if (w <= 0) break;
          sent += w;
        }
      }
    }
  }

  void accept_one() {
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server_port_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    pairs_.emplace_back(client, server);
  }

  void drop(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
      if (it->first != fd && it->second != fd) continue;
      ::close(it->first);
      ::close(it->second);
      pairs_.erase(it);
      return;
    }
  }

  int partner(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [client, server] : pairs_) {
      if (fd == client) return server;
      if (fd == server) return client;
    }
    return -1;
  }

  uint16_t server_port_;
  uint16_t port_ = 0;
  std::string reason_;
  int control_fd_ = -1;
  int listen_fd_ = -1;
  std::atomic<bool> entered_{false};
  std::atomic<bool> stop_{false};
  std::thread forwarder_;
  std::mutex mutex_;
  std::vector<std::pair<int, int>> pairs_;
};

}  // namespace tessorim::testing
