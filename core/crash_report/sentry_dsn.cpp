/*
 * Takes a DSN apart at fixed marks: the scheme, the keys before the last "@", host and port up to
 * the next slash, and the project id at the end, with what lies between as the path. The first
 * part that fails its check ends the parse with no result. The two formatting methods rely on
 * those checks and repeat none of them.
 */
#include "core/crash_report/sentry_dsn.hpp"

#include <cctype>

#include "core/texts/numbers.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim {

namespace {

bool all_digits(std::string_view s) {
  // An empty text counts as no number, so an authority ending in a bare colon is refused for its
  // empty port.
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '.' || c == '-' || c == '_' || c == '[' || c == ']' || c == ':')) return false;
  }
  return true;
}

}  // namespace

std::string SentryDsn::store_url() const {
  std::string url = scheme + "://" + host;
  if (port) url += ":" + std::to_string(*port);
  // With host h, port 9000, path a and project 42 the text after the scheme is
  // h:9000/a/api/42/store/; the keys travel only in the header.
  url += "/";
  if (!path.empty()) url += path + "/";
  url += "api/" + project_id + "/store/";
  return url;
}

std::string SentryDsn::auth_header(int64_t unix_time, std::string_view client) const {
  std::string h = "Sentry sentry_version=7, sentry_client=" + std::string(client) +
                  ", sentry_timestamp=" + std::to_string(unix_time) + ", sentry_key=" + public_key;
  if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
  return h;
}

std::optional<SentryDsn> parse_sentry_dsn(std::string_view text) {
  text = trim_unicode(text);
  SentryDsn dsn;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  dsn.scheme = std::string(text.substr(0, sep));
  if (dsn.scheme != "http" && dsn.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);

  size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view userinfo = rest.substr(0, at);
  rest = rest.substr(at + 1);
  size_t colon = userinfo.find(':');
  // Without a colon the position is npos, and substr then takes the whole text as the key.
  dsn.public_key = std::string(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) dsn.secret_key = std::string(userinfo.substr(colon + 1));
  if (dsn.public_key.empty()) return std::nullopt;
  for (char c : dsn.public_key + dsn.secret_key)
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;

  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = rest.substr(0, slash);
  std::string_view tail = rest.substr(slash + 1);
  // A port follows the last colon unless it sits inside an IPv6 bracket.
  size_t port_colon = authority.rfind(':');
  // [::1]:9000 has no bracket after its last colon, so 9000 is the port; in [::1] one follows, so
  // there is no port.
  if (port_colon != std::string_view::npos && authority.find(']', port_colon) == std::string_view::npos) {
    std::string_view port_text = authority.substr(port_colon + 1);
    auto port = parse_u32(port_text);
    // The range is checked before the cast, which would cut 65537 down to 1.
    if (!all_digits(port_text) || !port.ok() || *port == 0 || *port > 65535) return std::nullopt;
    dsn.port = static_cast<uint16_t>(*port);
    authority = authority.substr(0, port_colon);
  }
  if (!valid_host(authority)) return std::nullopt;
  dsn.host = std::string(authority);

  while (!tail.empty() && tail.back() == '/') tail.remove_suffix(1);
  // a/b/42 gives project 42 and path a/b; a plain 42 leaves the path empty.
  size_t last = tail.rfind('/');
  std::string_view project = last == std::string_view::npos ? tail : tail.substr(last + 1);
  if (!all_digits(project)) return std::nullopt;
  dsn.project_id = std::string(project);
  if (last != std::string_view::npos) dsn.path = std::string(tail.substr(0, last));
  return dsn;
}

}  // namespace tessorim
