// A probe the caller tests run under setpriv and unshare: it prints what
// the caller checks answer in the process it runs in.
//   caller_probe userns                        -> "true" or "false"
//   caller_probe server-id CONFIGURED [ASKED]  -> the server ID or "none"
//   caller_probe reporting ENV                 -> "active" or "inactive"
#include <cstdio>
#include <optional>
#include <string>

#include "cli/frame/caller_identity.hpp"
#include "cli/frame/error_reporting.hpp"

int main(int argc, char** argv) {
  using namespace tessorim;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "userns") {
    std::puts(cli::caller_in_initial_userns() ? "true" : "false");
    return 0;
  }
  if (mode == "server-id" && argc >= 3) {
    Config config;
    config.server_id = argv[2];
    std::optional<std::string> asked;
    if (argc >= 4) asked = argv[3];
    auto id = cli::effective_server_id(config, asked, cli::current_caller());
    std::puts(id ? id->c_str() : "none");
    return 0;
  }
  if (mode == "reporting" && argc >= 3) {
    Config config;
    config.env = argv[2];
    // An address nothing listens on: the probe only asks whether it would send.
    config.raw["sentry_dsn"] = "http://key@127.0.0.1:9/1";
    std::puts(cli::init_error_reporting(cli::current_caller(), config).active() ? "active" : "inactive");
    return 0;
  }
  std::fputs("usage: caller_probe userns | server-id CONFIGURED [ASKED] | reporting ENV\n", stderr);
  return 2;
}

// The probe also runs under a tmpfs over /proc, where a sanitizer build
// can read neither its options from the environment nor the threads its
// leak check stops: that check stays off in this program.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
