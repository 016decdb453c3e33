// Test helper: stops one of the test database servers and starts it again
// on the same port and data, through the control program that
// scripts/lib/db-servers.sh writes (TESSORIM_TEST_DB_CONTROL). A stopped
// server is started again when the helper goes, whatever the test did.
#pragma once

#include <cstdlib>
#include <string>

#include "db/engine/db_kind.hpp"

namespace tessorim::testing {

class DbServerOutage {
 public:
  explicit DbServerOutage(DbKind kind) : kind_(kind) {}
  DbServerOutage(const DbServerOutage&) = delete;
  DbServerOutage& operator=(const DbServerOutage&) = delete;
  ~DbServerOutage() {
    if (stopped_) (void)start();
  }

  // Empty when the control program is there.
  static std::string unavailable_reason() {
    const char* ctl = std::getenv("TESSORIM_TEST_DB_CONTROL");
    if (ctl == nullptr || *ctl == '\0')
      return "TESSORIM_TEST_DB_CONTROL is not set: no way to stop a test server (scripts/lib/db-servers.sh writes it)";
    return "";
  }
  bool stop() {
    stopped_ = run("stop");
    return stopped_;
  }
  bool start() {
    const bool ok = run("start");
    if (ok) stopped_ = false;
    return ok;
  }

 private:
  bool run(const char* action) const {
    const char* ctl = std::getenv("TESSORIM_TEST_DB_CONTROL");
    if (ctl == nullptr) return false;
    const std::string which = kind_ == DbKind::Mysql ? "mysql" : "postgresql";
    const std::string cmd = "'" + std::string(ctl) + "' " + which + " " + action;
    return std::system(cmd.c_str()) == 0;
  }

  DbKind kind_;
  bool stopped_ = false;
};

}  // namespace tessorim::testing
