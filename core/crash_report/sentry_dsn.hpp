// The address of the crash-report service in the Sentry DSN form
// "<scheme>://<public_key>[:<secret>]@<host>[:<port>][/<path>]/<project_id>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessorim {

struct SentryDsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string secret_key;  // empty when the DSN has none
  std::string host;
  std::optional<uint16_t> port;
  std::string path;  // between the host and the project id, without slashes at its ends
  std::string project_id;

  // "<scheme>://<host>[:<port>][/<path>]/api/<project_id>/store/".
  std::string store_url() const;
  // The X-Sentry-Auth header's value (without the header name).
  std::string auth_header(int64_t unix_time, std::string_view client) const;
};

// Parses a DSN; none when it is empty or malformed (no key, no host, a
// non-numeric project id or port, a scheme other than http and https).
std::optional<SentryDsn> parse_sentry_dsn(std::string_view text);

}  // namespace tessorim
