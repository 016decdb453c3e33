/*
 * Asks the LiteSpeed WebAdmin on the loopback address for its status report and turns the lines
 * for the wanted domains into rows. litespeed_requests finds the port, the trusted owners and the
 * PID, then query_litespeed_status tries plain HTTP and, unless that gave a final answer, TLS on
 * the same port. Both attempts check who owns the server's end of the connection before the
 * request, which carries the password, is sent. An authentication failure makes litespeed_requests
 * write the account's line to the password file again, and the error is still returned.
 */
#include "plugins/snapshots/litespeed_status.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/text_file.hpp"
#include "core/texts/numbers.hpp"
#include "core/texts/os_error.hpp"
#include "core/texts/utf8.hpp"
#include "plugins/snapshots/openssl_library.hpp"
#include "plugins/snapshots/proctitle.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_plugins::savers";
// Bounds one wait, not the whole exchange: the connect, and later each single read or write, may
// take this long.
constexpr int kStepMillis = 2000;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A TCP connection to 127.0.0.1:port within the step's time limit.
Result<int, std::string> connect_loopback(uint16_t port) {
  // The socket starts non-blocking so that connect returns at once and poll can apply the time
  // limit.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.open()) return os_error_text(errno);
  const sockaddr_in addr = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return os_error_text(errno);
    pollfd p{fd.get(), POLLOUT, 0};
    int ready;
    // A signal restarts the wait with the full limit.
    do ready = ::poll(&p, 1, kStepMillis);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) return ready == 0 ? std::string("connection timed out") : os_error_text(errno);
    // poll also reports a socket as writable when the connect failed, so the real outcome has to
    // be fetched from SO_ERROR.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return os_error_text(err);
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  // The socket is blocking again by now, which lets the timeouts from set_read_timeout govern
  // later calls. Ownership passes to the caller, which must close the descriptor.
  return fd.release();
}

// Covers sending as well as receiving; both need a blocking socket to act as time limits.
Result<void, std::string> set_read_timeout(int fd) {
  timeval tv{kStepMillis / 1000, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return os_error_text(errno);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return os_error_text(errno);
  return {};
}

// Refuses a connection whose server side does not belong to a trusted
// user, so the credential never reaches another program on the port.
Result<void, std::string> check_listener(int fd, uint16_t port, const std::set<uid_t>& trusted) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return os_error_text(errno);
  // Our local port is the remote port in the server's socket entry, so the pair of ports picks out
  // the server's end of this very connection.
  const auto owner = loopback_peer_owner(ntohs(local.sin_port), port);
  if (!owner) return fmt::format("cannot find the owner of the LiteSpeed WebAdmin socket on 127.0.0.1:{}", port);
  if (trusted.count(*owner) == 0)
    return fmt::format("LiteSpeed WebAdmin socket on 127.0.0.1:{} belongs to uid {}, not to LiteSpeed; status not asked",
                       port, *owner);
  return {};
}

std::string status_line(std::string_view reply) {
  std::string_view line = reply.substr(0, reply.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// HTTP/1.0 makes the server close the connection after the reply and rules out chunked encoding,
// so the readers can take everything up to the end of the stream as the reply.
std::string request_text(const StatusCredentials& c) {
  return "GET /status?rpt=details HTTP/1.0\r\nHost: localhost\r\nAuthorization: Basic " +
         base64_encode(c.user + ":" + c.password) + "\r\n\r\n";
}

std::string reply_too_long() { return fmt::format("LiteSpeed status reply longer than {} bytes", kStatusReplyCap); }

// SIGPIPE stays blocked while this lives, and one raised meanwhile is
// taken back, so a peer that closes early gives an error, not a signal.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    timespec zero{0, 0};
    // A zero timeout only polls for a pending SIGPIPE. This must come before the old mask is
    // restored, or the pending signal would be delivered at that moment.
    while (sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_, old_;
};

// Done means that the plain attempt's result, report or error, is final; TryTls means that its
// result is to be ignored.
enum class Outcome { Done, TryTls };

struct PlainResult {
  Outcome outcome = Outcome::TryTls;
  Result<std::vector<std::string>, std::string> result = std::vector<std::string>{};
};

// Each early return that leaves the outcome untouched falls back to TLS. An untrusted listener and
// an overlong reply end the query instead.
PlainResult plain_attempt(const std::string& request, uint16_t port, const std::set<uid_t>& trusted) {
  PlainResult r;
  auto fd = connect_loopback(port);
  if (!fd.ok()) {
    log_debug(kTarget, "LiteSpeed HTTP connect failed: " + fd.error() + "; will retry via TLS");
    return r;
  }
  UniqueFd sock(fd.value());
  if (auto checked = check_listener(sock.get(), port, trusted); !checked.ok()) {
    r.outcome = Outcome::Done;
    r.result = checked.error();
    return r;
  }
  if (auto t = set_read_timeout(sock.get()); !t.ok()) {
    log_debug(kTarget, "LiteSpeed HTTP set_read_timeout failed: " + t.error());
    return r;
  }
  std::string_view left = request;
  while (!left.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error, so this path needs no SigpipeBlock. A
    // send may take only part of the text, hence the loop over what is left.
    const ssize_t n = ::send(sock.get(), left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log_debug(kTarget, "LiteSpeed HTTP write failed: " + os_error_text(errno));
      return r;
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  std::string reply;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(sock.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // An expired receive timeout is reported as EAGAIN; it is renamed so that the log speaks of
      // a time-out.
      const int code = errno == EAGAIN ? ETIMEDOUT : errno;
      log_debug(kTarget, "LiteSpeed HTTP read failed: " + os_error_text(code));
      return r;
    }
    if (n == 0) break;
    reply.append(buffer, static_cast<size_t>(n));
    // Checked after each append, so the buffer exceeds the cap by at most one read of 16384 bytes
    // before the query gives up.
    if (reply.size() > kStatusReplyCap) {
      r.outcome = Outcome::Done;
      r.result = reply_too_long();
      return r;
    }
  }
  // Invalid bytes, for instance in a logged request, are converted instead of making the whole
  // report fail.
  const std::string text = utf8_lossy(reply);
  const std::string status = status_line(text);
  if (has(status, "301") || has(status, "302")) {
    log_debug(kTarget, "LiteSpeed admin redirected to HTTPS; retrying via TLS");
    return r;
  }
  r.outcome = Outcome::Done;
  if (has(status, "401") || has(status, "403"))
    r.result = "LiteSpeed auth failed: " + status;
  else
    r.result = status_body_lines(text);
  return r;
}

std::string ssl_error_text(const OpensslApi& tls) {
  const unsigned long code = tls.ERR_get_error();
  // An empty error queue leaves errno as the only clue, and zero there means the stream just
  // ended. The callers set errno to 0 before each TLS call so that an older value is not reported.
  if (code == 0) return errno != 0 ? os_error_text(errno) : std::string("unexpected end of stream");
  char buffer[256];
  tls.ERR_error_string_n(code, buffer, sizeof buffer);
  tls.ERR_clear_error();
  return buffer;
}

// The certificate is not checked: the server is found on the loopback
// address and its socket owner was checked before anything is sent.
constexpr const char* kSignatureSchemes =
    "ECDSA+SHA384:ECDSA+SHA256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:"
    "RSA+SHA512:RSA+SHA384:RSA+SHA256";

Result<std::vector<std::string>, std::string> tls_attempt(const std::string& request, uint16_t port,
                                                          const std::set<uid_t>& trusted) {
  // Declared first and so destroyed last: SIGPIPE stays blocked for as long as the TLS session and
  // its socket exist. OpenSSL writes to the socket itself, without MSG_NOSIGNAL.
  SigpipeBlock no_sigpipe;
  auto loaded = load_openssl();
  if (!loaded.ok()) return "TLS protocol setup: " + loaded.error();
  const OpensslApi& tls = *loaded.value();
  // The error queue belongs to the thread and may hold entries from earlier calls, which
  // ssl_error_text would otherwise report as the cause.
  tls.ERR_clear_error();
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(tls.SSL_CTX_new(tls.TLS_client_method()), tls.SSL_CTX_free);
  // SSL_CTX_set_min_proto_version and SSL_CTX_set1_sigalgs_list, as ssl.h
  // defines them.
  if (!ctx || tls.SSL_CTX_ctrl(ctx.get(), SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1 ||
      tls.SSL_CTX_ctrl(ctx.get(), SSL_CTRL_SET_SIGALGS_LIST, 0, const_cast<char*>(kSignatureSchemes)) != 1)
    return "TLS protocol setup: " + ssl_error_text(tls);
  tls.SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);

  auto fd = connect_loopback(port);
  if (!fd.ok()) return "TLS connect to LiteSpeed failed: " + fd.error();
  UniqueFd sock(fd.value());
  // This is a new connection, possibly accepted by a different process than the plain one, so the
  // owner is checked again.
  if (auto checked = check_listener(sock.get(), port, trusted); !checked.ok()) return checked.error();
  if (auto t = set_read_timeout(sock.get()); !t.ok()) return "set timeout: " + t.error();

  // SSL_set_fd does not take ownership of the descriptor; `sock` still closes it. Being declared
  // after `sock` and `ctx`, the session is freed before both.
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(tls.SSL_new(ctx.get()), tls.SSL_free);
  // The last test is SSL_set_tlsext_host_name, as ssl.h defines it.
  if (!ssl || tls.SSL_set_fd(ssl.get(), sock.get()) != 1 ||
      tls.SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                   const_cast<char*>("localhost")) != 1)
    return "TLS handshake setup: " + ssl_error_text(tls);
  errno = 0;
  if (tls.SSL_connect(ssl.get()) != 1) return "write to LiteSpeed TLS: " + ssl_error_text(tls);
  errno = 0;
  // Partial writes are not enabled, so on this blocking socket a success means that the whole
  // request was written and no loop is needed.
  if (tls.SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0)
    return "write to LiteSpeed TLS: " + ssl_error_text(tls);

  std::string reply;
  char buffer[16384];
  for (;;) {
    errno = 0;
    const int n = tls.SSL_read(ssl.get(), buffer, sizeof buffer);
    if (n > 0) {
      reply.append(buffer, static_cast<size_t>(n));
      if (reply.size() > kStatusReplyCap) return reply_too_long();
      continue;
    }
    // Only the server's closure alert ends the reply; a bare end of the
    // TCP stream could be a cut-off report.
    if (tls.SSL_get_error(ssl.get(), n) == SSL_ERROR_ZERO_RETURN) break;
    return "read from LiteSpeed TLS: " + ssl_error_text(tls);
  }
  const std::string text = utf8_lossy(reply);
  const std::string status = status_line(text);
  if (has(status, "401") || has(status, "403")) return "LiteSpeed auth failed (TLS): " + status;
  return status_body_lines(text);
}

// The file's trimmed text, read without following a link, when it is a
// regular file owned by a trusted user.
Result<std::string, IoError> read_pid_file(const std::set<uid_t>& trusted) {
  // The type and owner checks run on the opened descriptor, so they hold for the file that is read
  // even if the path changes meanwhile. O_NONBLOCK keeps a named pipe from blocking the open.
  const std::filesystem::path path = paths::host_path(paths::kLitespeedPidFile);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return IoError::from_errno(errno);
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return IoError::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return IoError::custom("not a regular file");
  if (trusted.count(st.st_uid) == 0) return IoError::custom("not owned by root or the LiteSpeed WebAdmin owner");
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return IoError::from_errno(errno);
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > 65536) return IoError::custom("file too large");
  }
  if (!is_valid_utf8(text)) return IoError::custom(std::string(kInvalidUtf8Stream));
  return std::string(trim_unicode(text));
}

// Empty fields are kept so that positions stay fixed: "a\t\tb" gives "a", "" and "b", and an empty
// line gives one empty field. The views point into `line`, which must outlive them.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

}  // namespace

std::set<uid_t> litespeed_owners() {
  // Root is always trusted. The owner of the admin configuration joins it when that file can be
  // queried; otherwise root stands alone.
  std::set<uid_t> owners{0};
  struct stat st {};
  if (::stat(paths::host_path(paths::kLitespeedAdminConfig).c_str(), &st) == 0) owners.insert(st.st_uid);
  return owners;
}

bool litespeed_present() {
  struct stat pid {};
  // lstat does not follow a link, so a linked PID file counts as absent here, just as
  // read_pid_file refuses to open one.
  if (::lstat(paths::host_path(paths::kLitespeedPidFile).c_str(), &pid) != 0 || !S_ISREG(pid.st_mode)) return false;
  if (litespeed_owners().count(pid.st_uid) == 0) return false;
  struct stat passwords {};
  return ::stat(paths::host_path(paths::kLitespeedStatusPasswords).c_str(), &passwords) == 0 &&
         S_ISREG(passwords.st_mode);
}

std::optional<uint16_t> admin_port_from_config(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    if (line.find("<address>") == std::string_view::npos) continue;
    // The last colon is used because an IPv6 address has colons of its own:
    // "<address>[::]:7080</address>" leaves "7080</address>", and the digits up to the tag give
    // 7080.
    std::string_view after = line.substr(line.rfind(':') == std::string_view::npos ? 0 : line.rfind(':') + 1);
    size_t digits = 0;
    while (digits < after.size() && after[digits] >= '0' && after[digits] <= '9') ++digits;
    // Five digits can still be too large: 70000 passes here and is turned down by the range test
    // below. Either way the search goes on with the next address line.
    if (digits == 0 || digits > 5) continue;
    const auto value = parse_u32(after.substr(0, digits));
    if (value.ok() && value.value() <= 65535) return static_cast<uint16_t>(value.value());
  }
  return std::nullopt;
}

std::optional<uid_t> loopback_peer_owner(uint16_t client_port, uint16_t server_port) {
  // The kernel prints an IPv4 address as its network-order word in hex.
  const std::string local4 = fmt::format("{:08X}:{:04X}", htonl(INADDR_LOOPBACK), server_port);
  const std::string remote4 = fmt::format("{:08X}:{:04X}", htonl(INADDR_LOOPBACK), client_port);
  // A server listening on a dual-stack IPv6 socket is listed in the IPv6 table, with the IPv4
  // address in its mapped form ::ffff:127.0.0.1.
  const std::string mapped = fmt::format("0000000000000000FFFF0000{:08X}", htonl(INADDR_LOOPBACK));
  const std::string local6 = fmt::format("{}:{:04X}", mapped, server_port);
  const std::string remote6 = fmt::format("{}:{:04X}", mapped, client_port);
  for (const auto& [table, local, remote] :
       {std::tuple{paths::kProcSelfNetTcp, local4, remote4}, std::tuple{paths::kProcSelfNetTcp6, local6, remote6}}) {
    auto text = read_utf8_file(paths::host_path(table));
    // One table may be missing, as on a host without IPv6, and the other can still hold the
    // connection.
    if (!text.ok()) continue;
    std::string_view rest = text.value();
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      const auto fields = split_unicode_whitespace(line);
      // sl local rem st queues timer retransmits uid ...
      if (fields.size() < 8 || fields[1] != local || fields[2] != remote) continue;
      const auto uid = parse_u32(fields[7]);
      if (uid.ok()) return static_cast<uid_t>(uid.value());
    }
  }
  return std::nullopt;
}

std::vector<std::string> status_body_lines(std::string_view reply) {
  const size_t head_end = reply.find("\r\n\r\n");
  // Without a blank line after the headers, the whole reply is taken as the body.
  std::string_view body = head_end == std::string_view::npos ? reply : reply.substr(head_end + 4);
  std::vector<std::string> lines;
  while (!body.empty()) {
    const size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trimming only serves the blank-line test. The line is stored untrimmed, because leading tabs
    // stand for empty fields and dropping them would shift the positions that litespeed_requests
    // reads.
    if (!trim_unicode(line).empty()) lines.emplace_back(line);
  }
  return lines;
}

Result<std::vector<std::string>, std::string> query_litespeed_status(const StatusCredentials& credentials,
                                                                     uint16_t port,
                                                                     const std::set<uid_t>& trusted_owners) {
  const std::string request = request_text(credentials);
  PlainResult plain = plain_attempt(request, port, trusted_owners);
  if (plain.outcome == Outcome::Done) return std::move(plain.result);
  auto tls = tls_attempt(request, port, trusted_owners);
  // Only the TLS error is returned; the reason the plain attempt gave up is found in the debug
  // log.
  if (!tls.ok()) return "Cannot connect to LiteSpeed WebAdmin on either HTTP or HTTPS: " + tls.error();
  return tls;
}

Result<std::vector<std::vector<std::string>>, std::string> litespeed_requests(
    StatusCredentials& credentials, const std::vector<std::string>& domains) {
  auto config = read_utf8_file(paths::host_path(paths::kLitespeedAdminConfig));
  if (!config.ok())
    return "failed to get LiteSpeed admin port: cannot read " + std::string(paths::kLitespeedAdminConfig) + ": " +
           config.error().display();
  const auto port = admin_port_from_config(config.value());
  if (!port) return std::string("failed to get LiteSpeed admin port: could not find admin port in config");
  // One set of owners serves both the PID file and the socket check, so both are judged by the
  // same rule within a call.
  const std::set<uid_t> owners = litespeed_owners();
  auto pid = read_pid_file(owners);
  if (!pid.ok()) return "failed to get LiteSpeed PID: cannot read LiteSpeed PID file: " + pid.error().display();

  std::set<std::string> wanted;
  // Names are normalized here and again for each report line, so both sides of the lookup have the
  // same form.
  for (const auto& d : domains) wanted.insert(normalize_domain(d));

  auto lines = query_litespeed_status(credentials, *port, owners);
  if (!lines.ok()) {
    // The new line can only help a later query: this call does not ask again. The write may also
    // set `unusable`, which is why the credentials are passed as mutable.
    if (has(lines.error(), "401") || has(lines.error(), "403")) write_status_htpasswd(credentials);
    return lines.error();
  }
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : lines.value()) {
    const auto fields = split_tabs(line);
    // Field 14 is the highest index read below, so shorter lines, such as headings, are skipped.
    if (fields.size() < 15) continue;
    const std::string_view vhost = trim_unicode(fields[8]);
    if (wanted.count(normalize_domain(vhost)) == 0) continue;
    const std::string_view request = trim_unicode(fields[14]);
    // Splits at the first two spaces: "GET /index.php HTTP/1.1" gives "GET", "/index.php" and
    // "HTTP/1.1". A request with fewer than two spaces gives no row.
    const size_t sp1 = request.find(' ');
    if (sp1 == std::string_view::npos) continue;
    const size_t sp2 = request.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) continue;
    // A value that is not a number becomes "0.0" instead of dropping the row; 1.26 is stored as
    // "1.3".
    const auto seconds = parse_f64(trim_unicode(fields[3]));
    rows.push_back({pid.value(), std::string(vhost), std::string(request.substr(0, sp1)),
                    std::string(request.substr(sp1 + 1, sp2 - sp1 - 1)), std::string(request.substr(sp2 + 1)),
                    fmt::format("{:.1f}", seconds.ok() ? seconds.value() : 0.0)});
  }
  return rows;
}

}  // namespace tessorim
