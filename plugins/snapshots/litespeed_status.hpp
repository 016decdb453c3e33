// LiteSpeed's WebAdmin status page: whether LiteSpeed runs, its admin
// port, the status report asked on the loopback address with the daemon's
// status account (plain HTTP first, then TLS), and one account's request
// rows taken from it. The credential is sent only to a listener whose
// socket belongs to root or to the owner of the WebAdmin settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/error.hpp"
#include "plugins/snapshots/litespeed_account.hpp"

namespace tessorim {

// A status reply longer than this is refused.
inline constexpr size_t kStatusReplyCap = 16777216;

// True when LiteSpeed's PID file is a regular file (not a link) owned by
// root or by the WebAdmin settings' owner, and the status password file
// is a regular file (a link to one counts). False on any error.
bool litespeed_present();

// The account's request rows from the status report: [pid, vhost as
// written, method, target, protocol, seconds with one decimal]. A refused
// login ("401"/"403" in the error) rewrites the password line first.
Result<std::vector<std::vector<std::string>>, std::string> litespeed_requests(
    StatusCredentials& credentials, const std::vector<std::string>& domains);

// The report lines of the status page at 127.0.0.1:`port`, asked over
// plain HTTP and, when that fails or is redirected, over TLS. The
// listener's socket must belong to one of `trusted_owners`.
Result<std::vector<std::string>, std::string> query_litespeed_status(const StatusCredentials& credentials,
                                                                     uint16_t port,
                                                                     const std::set<uid_t>& trusted_owners);

// The non-blank lines of a reply's body (after the first "\r\n\r\n", the
// whole text without one), "\r" line ends dropped, not trimmed.
std::vector<std::string> status_body_lines(std::string_view reply);

// The WebAdmin port from the settings text: the first "<address>" line
// whose text after its last ":" starts with digits of at most 65535.
std::optional<uint16_t> admin_port_from_config(std::string_view text);

// The uids trusted to run LiteSpeed: root and the WebAdmin settings' owner.
std::set<uid_t> litespeed_owners();

// The owner of the server side of our loopback connection from
// `client_port` to `server_port`, from the kernel's socket tables.
std::optional<uid_t> loopback_peer_owner(uint16_t client_port, uint16_t server_port);

}  // namespace tessorim
