// A database server that vanishes without closing its connections (a host
// switched off, a network that drops every packet) leaves the client
// waiting: for an answer it has asked for, as long as the kernel retransmits
// (about fifteen minutes), and with nothing asked, for ever. The daemon's
// tick would sit in its statement all that time. Keepalive probes and a
// user time-out on the connection's socket end that wait after some
// seconds with a connection error, which every caller already handles. A
// server that is only busy answers the probes from its kernel, so a long
// statement runs as long as it needs.
#pragma once

#include <chrono>

namespace tessorim {

struct PeerLiveness {
  std::chrono::seconds idle;      // quiet time before the first probe
  std::chrono::seconds interval;  // between unanswered probes
  // How long the server may stay silent, to probes or to sent data,
  // before the connection is given up (with keepalive on, this and not a
  // count of probes decides).
  std::chrono::milliseconds user_timeout;
};

// Fifteen seconds from the last sign of the server: less than the
// daemon's twenty seconds for a stop, and long past any retransmit on a
// link that still carries packets.
inline constexpr PeerLiveness kPeerLiveness{std::chrono::seconds(5), std::chrono::seconds(2),
                                            std::chrono::milliseconds(15000)};

// Sets kPeerLiveness on a connected TCP socket. A local socket cannot lose
// its peer that way and is left as it is; a setting the kernel refuses only
// leaves the connection as it was.
void watch_peer_liveness(int fd);

}  // namespace tessorim
