// The top viewer's records of the daemon's real-time top file: accounts
// with their usage, limits, MySQL shares, restriction and domains, read
// strictly (defaults, required fields, exact error texts with their
// position) and printed back as JSON objects with sorted keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tessorim::top {

// One figure of an account with its MySQL share. `mysql` is any JSON
// value: a number as read, "-" set by the viewer, null (left out on
// output).
struct CpuUsage {
  double all = 0.0;
  nlohmann::json mysql = 0.0;
};

struct IoUsage {
  double all = 0.0;
  nlohmann::json mysql = 0.0;
};

struct TopUsage {
  CpuUsage cpu;
  IoUsage io;
  double iops = 0.0;
  double ep = 0.0;
  double mem = 0.0;
  double pno = 0.0;
};

struct TopLimits {
  CpuUsage cpu;
  IoUsage io;
  double iops = 0.0;
  double ep = 0.0;
  double mem = 0.0;
  double pno = 0.0;
};

struct Restriction {
  int64_t time = 0;
  std::string reason;
};

struct DomainScalar {
  double all = 0.0;
};

struct DomainMetrics {
  DomainScalar cpu;
  DomainScalar io;
  double iops = 0.0;
  double ep = 0.0;
  double mem = 0.0;
  double pno = 0.0;
};

struct TopDomain {
  uint32_t id = 0;
  std::optional<std::string> name;
  std::string docroot;
  DomainMetrics usage;
  DomainMetrics limit;
};

struct TopUser {
  uint32_t id = 0;
  std::string username;
  std::string domain;
  std::string reseller;
  TopUsage usage;
  TopLimits limit;
  bool restricted = false;
  std::optional<Restriction> restriction;
  std::vector<TopDomain> domains;
};

// The whole top file. Resellers stay JSON values as read.
struct SavedTopData {
  double timestamp = 0.0;
  std::vector<TopUser> users;
  std::vector<nlohmann::json> resellers;
};

// Reads the complete text of the top file: exactly one JSON value with
// white space around it. The error text ends with " at line L column C".
Result<SavedTopData, std::string> parse_saved_top_data(std::string_view text);

// The printed form of one account: keys in byte order, "domains" left
// out when empty, "restriction" when none, a null "mysql" left out.
nlohmann::json top_user_to_json(const TopUser& user);

// Appends the pretty text json_dump_pretty(top_user_to_json(user)) gives
// at indentation `level`, without building the JSON value.
void append_top_user_pretty(std::string& out, const TopUser& user, int level);

}  // namespace tessorim::top
