#include "db/engine/peer_liveness.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tessorim {

void watch_peer_liveness(int fd) {
  if (fd < 0) return;
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return;
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return;
  const PeerLiveness& p = kPeerLiveness;
  const int on = 1;
  const int idle = static_cast<int>(p.idle.count());
  const int interval = static_cast<int>(p.interval.count());
  const unsigned user_timeout = static_cast<unsigned>(p.user_timeout.count());
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

}  // namespace tessorim
