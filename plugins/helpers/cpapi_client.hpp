// The client of the control-panel helper: one operation per sub-command,
// each a run of the helper with a 30-second time-out whose JSON reply
// becomes a typed answer or an error text. The database-access and the
// reseller-list answers (failures included) are kept for 60 seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/helper_replies.hpp"
#include "plugins/helpers/db_access_info.hpp"
#include "plugins/helpers/helper_backoff.hpp"
#include "plugins/helpers/helper_runner.hpp"

namespace tessorim {

// The time-out of every control-panel helper run.
inline constexpr uint64_t kCpapiTimeoutSecs = 30;
// How long a cached answer stays fresh.
inline constexpr std::chrono::seconds kCpapiCacheTtl{60};
// How many bytes of a reply a parse failure quotes.
inline constexpr size_t kReplyQuoteBytes = 200;

using UserDomains = std::map<std::string, std::optional<std::string>>;
using UserDomainLists = std::map<std::string, std::vector<std::string>>;
using UserDocroots = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;
using DbLoginPanelLogins = std::map<std::string, std::string>;

// The control-panel helper's operations. Calls may come from any thread;
// each cache's mutex is held for a whole refreshing call, so concurrent
// callers wait for the fresh entry instead of starting a second run.
class CpapiClient {
 public:
  // `program` empty: the fixed helper path, resolved on every call.
  CpapiClient(HelperRunner& runner, Clock& clock, std::string program = "",
              uint64_t timeout_secs = kCpapiTimeoutSecs);

  // The helper's full path.
  std::string program() const;
  // True when the helper file's metadata can be read (symbolic links
  // followed); it is not tested for being executable.
  bool helper_exists() const;
  // The helper's standard output for these arguments (sub-command first).
  HelperResult<std::string> run(const std::vector<std::string>& args);

  // "user-info" and "user-info-sys": an empty list answers empty at once.
  HelperResult<UserLookupResult> get_user_info(const std::vector<int64_t>& uids);
  HelperResult<UserLookupResult> lookup_users(const std::vector<int64_t>& uids);
  // "db-access", cached; the caller judges `status`.
  HelperResult<DbAccessInfo> get_db_access();
  // "login-url": a non-empty JSON string, else none.
  HelperResult<std::optional<std::string>> get_login_url(std::string_view domain);
  // "resellers", cached: the names in reply order.
  HelperResult<std::vector<std::string>> get_resellers();
  // "reseller-users" for one reseller, never cached: its users' names in
  // reply order. A reply that is not one JSON array of strings gives
  // "failed to parse reseller-users JSON: <error>".
  HelperResult<std::vector<std::string>> get_reseller_users(std::string_view reseller);
  // "admins", never cached: the administrators' user names in reply order,
  // duplicates kept. A reply that is not one JSON array of strings gives
  // "failed to parse admins JSON: <error>".
  HelperResult<std::vector<std::string>> get_admins();
  // "panel-name": a non-empty JSON string, else "unknown"; never fails.
  std::string get_panel_name();
  // "domains": each user's main domain or none.
  HelperResult<UserDomains> get_domains(const std::vector<std::string>& users);
  // "admin-email": a non-empty JSON string, else none.
  HelperResult<std::optional<std::string>> get_admin_email();
  // "all-user-domains": each user's domains.
  HelperResult<UserDomainLists> get_all_user_domains(const std::vector<std::string>& users);
  // "domain-docroots": each user's (domain, document root) pairs.
  HelperResult<UserDocroots> get_domain_docroots(const std::vector<std::string>& users);
  // "dblogin-cplogin-pairs": database login to panel login; a later pair
  // for the same database login wins.
  HelperResult<DbLoginPanelLogins> get_dblogin_cplogin_pairs();

 private:
  // One cached question: its last outcome, and its back-off. The cached
  // questions are asked on the tick (the resellers by the container
  // collector, db-access by the snapshot pass), so a helper that timed out
  // on one is not asked it again for a while; both are kept under `mutex`.
  template <typename T>
  struct Cache {
    Cache(std::string question, Clock& clock)
        : question(question), backoff("the control-panel helper's " + question, clock) {}
    struct Entry {
      std::chrono::steady_clock::time_point time;
      HelperResult<T> outcome;
    };
    std::string question;
    std::mutex mutex;
    std::optional<Entry> entry;
    HelperBackoff backoff;
  };

  template <typename T, typename Fetch>
  HelperResult<T> cached(Cache<T>& cache, Fetch fetch);

  HelperRunner& runner_;
  Clock& clock_;
  std::string program_;
  uint64_t timeout_secs_;
  Cache<DbAccessInfo> db_access_cache_;
  Cache<std::vector<std::string>> resellers_cache_;
};

// The process-wide client: real runner, real clock, the fixed helper path,
// and the caches that live as long as the process.
CpapiClient& default_cpapi_client();

namespace helpers {

// The operations of the process-wide control-panel client.
HelperResult<std::string> run_cpapi_helper(const std::vector<std::string>& args);
bool cpapi_helper_exists();
HelperResult<UserLookupResult> get_user_info(const std::vector<int64_t>& uids);
HelperResult<UserLookupResult> lookup_users(const std::vector<int64_t>& uids);
HelperResult<DbAccessInfo> get_db_access();
HelperResult<std::optional<std::string>> get_login_url(std::string_view domain);
HelperResult<std::vector<std::string>> get_resellers();
HelperResult<std::vector<std::string>> get_reseller_users(std::string_view reseller);
HelperResult<std::vector<std::string>> get_admins();
HelperResult<UserDomains> get_domains(const std::vector<std::string>& users);
HelperResult<std::optional<std::string>> get_admin_email();
HelperResult<UserDomainLists> get_all_user_domains(const std::vector<std::string>& users);
HelperResult<UserDocroots> get_domain_docroots(const std::vector<std::string>& users);
HelperResult<DbLoginPanelLogins> get_dblogin_cplogin_pairs();

}  // namespace helpers

// The control panel's name from the process-wide client, "unknown" when
// the helper fails or says nothing usable. Never fails.
std::string get_panel_name();

}  // namespace tessorim
