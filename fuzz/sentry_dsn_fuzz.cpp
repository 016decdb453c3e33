// Fuzzes the crash-report address parser: a DSN or none; an accepted DSN
// written back in its own form reads as the same address, and its store
// address and auth header are built without failing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "core/crash_report/sentry_dsn.hpp"

namespace {

using tessorim::fuzz::check;

std::string write(const tessorim::SentryDsn& d) {
  std::string out = d.scheme + "://" + d.public_key;
  if (!d.secret_key.empty()) out += ":" + d.secret_key;
  out += "@" + d.host;
  // Tests whether a port is present, not its value, so a port of 0 would still be written.
  if (d.port) out += ":" + std::to_string(*d.port);
  if (!d.path.empty()) out += "/" + d.path;
  return out + "/" + d.project_id;
}

bool same(const tessorim::SentryDsn& a, const tessorim::SentryDsn& b) {
  return a.scheme == b.scheme && a.public_key == b.public_key && a.secret_key == b.secret_key && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.project_id == b.project_id;
}

}  // namespace

// libFuzzer calls this once, before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input has no closing NUL, so the view takes its length from size.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto dsn = tessorim::parse_sentry_dsn(text);
  if (!dsn) return 0;
  check(dsn->scheme == "http" || dsn->scheme == "https", "the scheme is http or https", dsn->scheme);
  check(!dsn->public_key.empty() && !dsn->host.empty(), "a DSN has a key and a host", text);
  const std::string store = dsn->store_url();
  check(store.starts_with(dsn->scheme + "://"), "the store address keeps the scheme", store);
  // For project 7 the address must end in "/api/7/store/"; what precedes that is not compared
  // here.
  check(store.ends_with("/api/" + dsn->project_id + "/store/"), "the store address names the project", store);
  (void)dsn->auth_header(1700000000, "tessorim/3.0.0");
  const std::string written = write(*dsn);
  auto again = tessorim::parse_sentry_dsn(written);
  // Must come before the comparison, which dereferences the second result.
  check(again.has_value(), "a written DSN parses", written);
  check(same(*again, *dsn), "a written DSN reads as the same address", written);
  return 0;
}
