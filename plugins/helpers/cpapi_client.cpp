/*
 * Asks a helper program about the control panel: each query runs it with a subcommand and turns
 * the JSON reply into a typed result or an error message. Two of the queries, database access and
 * the reseller list, go through a cache that keeps errors as well as answers and pauses the
 * question after a time-out. The free functions at the end forward to one client shared by the
 * whole process, so their callers share those caches too.
 */
#include "plugins/helpers/cpapi_client.hpp"

#include <sys/stat.h>

#include "core/host_paths.hpp"
#include "plugins/helpers/reply_reader.hpp"

namespace tessorim {

namespace {

// Turns a reading error into the operation's parse message; some of the
// messages quote the start of the reply as well.
template <typename T>
HelperResult<T> with_parse_message(reply::Read<T> read, std::string_view reply_name, bool quote,
                                   std::string_view output) {
  if (read.ok()) return std::move(read.value());
  std::string message = "failed to parse " + std::string(reply_name) + " JSON: " + read.error();
  if (quote) message += ": output=" + reply::quote_output(output, kReplyQuoteBytes);
  return HelperError{std::move(message)};
}

std::vector<std::string> with_subcommand(std::string sub, const std::vector<std::string>& rest) {
  std::vector<std::string> args;
  args.reserve(rest.size() + 1);
  args.push_back(std::move(sub));
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

std::vector<std::string> with_subcommand(std::string sub, const std::vector<int64_t>& ids) {
  std::vector<std::string> args;
  args.reserve(ids.size() + 1);
  args.push_back(std::move(sub));
  // The program takes text arguments, so ids are passed in decimal.
  for (int64_t id : ids) args.push_back(std::to_string(id));
  return args;
}

// A reply of any JSON value: a non-empty string is the answer, everything
// else means none.
reply::Read<std::optional<std::string>> read_optional_text(std::string_view text) {
  auto doc = reply::parse(text);
  // Only text that does not parse is an error; a valid reply of another kind, such as null or 5,
  // means no answer.
  if (!doc.ok()) return doc.error();
  const DocView root(doc.value());
  if (root.kind() == JsonKind::String && !root.text().empty())
    return std::optional<std::string>(std::string(root.text()));
  return std::optional<std::string>();
}

reply::Read<std::vector<std::string>> read_string_list(const DocView& value) {
  auto elements = reply::sequence(value);
  if (!elements.ok()) return elements.error();
  std::vector<std::string> out;
  out.reserve(elements.value().size());
  for (const DocView& e : elements.value()) {
    // The string is read straight into the slot just added. One bad element rejects the whole
    // list, so a caller never gets part of it.
    if (auto err = reply::string(e, out.emplace_back())) return *err;
  }
  return out;
}

// A whole reply that is one JSON array of strings.
reply::Read<std::vector<std::string>> read_name_list(std::string_view text) {
  auto doc = reply::parse(text);
  if (!doc.ok()) return doc.error();
  // The result holds its own strings, so it stays valid after the parsed document is gone.
  return read_string_list(DocView(doc.value()));
}

reply::Read<std::vector<std::pair<std::string, std::string>>> read_pair_list(const DocView& value) {
  auto elements = reply::sequence(value);
  if (!elements.ok()) return elements.error();
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(elements.value().size());
  for (const DocView& e : elements.value()) {
    auto pair = reply::string_pair(e);
    // One element that is not a pair of strings rejects the whole list.
    if (!pair.ok()) return pair.error();
    out.push_back(std::move(pair.value()));
  }
  return out;
}

// An object from user name to a value read by `read_value`; a name that
// occurs twice keeps its later value.
template <typename V, typename ReadValue>
reply::Read<std::map<std::string, V>> read_user_map(std::string_view text, ReadValue read_value) {
  auto doc = reply::parse(text);
  if (!doc.ok()) return doc.error();
  auto members = reply::map_members(DocView(doc.value()));
  if (!members.ok()) return members.error();
  std::map<std::string, V> out;
  for (const auto& [name, member] : members.value()) {
    reply::Read<V> value = read_value(member);
    // One unreadable value fails the whole reply, so users are never silently left out of the map.
    if (!value.ok()) return value.error();
    out.insert_or_assign(std::string(name), std::move(value.value()));
  }
  return out;
}

}  // namespace

// An empty `program` stands for the default helper path, which program() works out at each call.
// The two caches are separate, so a time-out on one question does not put the other to rest.
CpapiClient::CpapiClient(HelperRunner& runner, Clock& clock, std::string program, uint64_t timeout_secs)
    : runner_(runner),
      clock_(clock),
      program_(std::move(program)),
      timeout_secs_(timeout_secs),
      db_access_cache_("db-access", clock),
      resellers_cache_("resellers", clock) {}

std::string CpapiClient::program() const {
  return program_.empty() ? paths::host_path(paths::kCpapiHelper).string() : program_;
}

// stat follows symbolic links, so a link whose target is gone counts as absent.
bool CpapiClient::helper_exists() const {
  struct stat st;
  return ::stat(program().c_str(), &st) == 0;
}

HelperResult<std::string> CpapiClient::run(const std::vector<std::string>& args) {
  // Taken once, so the run and the handling of its output use the same path.
  const std::string path = program();
  auto output = runner_.run(path, args, timeout_secs_);
  if (!output.ok()) return output.error();
  return helper_output_text(path, output.value());
}

// Returns the stored outcome while it is younger than kCpapiCacheTtl, and otherwise asks again if
// the back-off allows it. Errors are stored like answers, so a failing helper is not started on
// every call. The lock is held while `fetch` runs, so callers arriving meanwhile wait instead of
// starting a second run; `fetch` must therefore not come back to the same cache.
template <typename T, typename Fetch>
HelperResult<T> CpapiClient::cached(Cache<T>& cache, Fetch fetch) {
  const auto now = clock_.steady_now();
  std::lock_guard<std::mutex> lock(cache.mutex);
  // A caller that read the clock before another refreshed the entry sees
  // a negative age, which counts as fresh.
  if (cache.entry && now - cache.entry->time < kCpapiCacheTtl) return cache.entry->outcome;
  // This error is the outcome unless the back-off lets the question be asked. It is stored as
  // well, so the next try comes only after the entry has expired.
  HelperResult<T> outcome =
      HelperError{program() + " " + cache.question + " not asked: it timed out before and is given a rest"};
  if (cache.backoff.may_ask()) {
    outcome = fetch();
    // Only a time-out counts against the question; any other failure is recorded as answered,
    // because the helper did not hang.
    if (!outcome.ok() && timed_out(outcome.error())) {
      cache.backoff.timed_out();
    } else {
      cache.backoff.answered();
    }
  }
  cache.entry.reset();
  // `now` was read before the lock and the fetch, so an entry whose fetch took three seconds is
  // already three seconds old when stored.
  cache.entry.emplace(typename Cache<T>::Entry{now, outcome});
  return outcome;
}

HelperResult<UserLookupResult> CpapiClient::get_user_info(const std::vector<int64_t>& uids) {
  // An empty list is answered without starting the program, as in the other queries that take a
  // list.
  if (uids.empty()) return UserLookupResult{};
  auto text = run(with_subcommand("user-info", uids));
  if (!text.ok()) return text.error();
  return with_parse_message(read_user_lookup_result(text.value()), "user-info", true, text.value());
}

// Reads the same reply format as get_user_info but asks through another subcommand, whose name
// also appears in the errors.
HelperResult<UserLookupResult> CpapiClient::lookup_users(const std::vector<int64_t>& uids) {
  if (uids.empty()) return UserLookupResult{};
  auto text = run(with_subcommand("user-info-sys", uids));
  if (!text.ok()) return text.error();
  return with_parse_message(read_user_lookup_result(text.value()), "user-info-sys", true, text.value());
}

HelperResult<DbAccessInfo> CpapiClient::get_db_access() {
  // Parsing is part of the fetch, so a reply that cannot be parsed is cached as an error too.
  return cached(db_access_cache_, [this]() -> HelperResult<DbAccessInfo> {
    auto text = run({"db-access"});
    if (!text.ok()) return text.error();
    return with_parse_message(read_db_access_info(text.value()), "db-access", false, text.value());
  });
}

// A reply without a URL is a success holding no value, so callers have to check for the error and
// for the empty result separately.
HelperResult<std::optional<std::string>> CpapiClient::get_login_url(std::string_view domain) {
  auto text = run({"login-url", std::string(domain)});
  if (!text.ok()) return text.error();
  return with_parse_message(read_optional_text(text.value()), "login-url", false, text.value());
}

HelperResult<std::vector<std::string>> CpapiClient::get_resellers() {
  return cached(resellers_cache_, [this]() -> HelperResult<std::vector<std::string>> {
    auto text = run({"resellers"});
    if (!text.ok()) return text.error();
    auto doc = reply::parse(text.value());
    // A document that fails to parse is put into the same type as a bad list, so both get their
    // message in one place.
    reply::Read<std::vector<std::string>> names =
        doc.ok() ? read_string_list(DocView(doc.value()))
                 : reply::Read<std::vector<std::string>>(doc.error());
    return with_parse_message(std::move(names), "resellers", false, text.value());
  });
}

// Not cached: each call starts the program for the one reseller named.
HelperResult<std::vector<std::string>> CpapiClient::get_reseller_users(std::string_view reseller) {
  auto text = run({"reseller-users", std::string(reseller)});
  if (!text.ok()) return text.error();
  return with_parse_message(read_name_list(text.value()), "reseller-users", false, text.value());
}

HelperResult<std::vector<std::string>> CpapiClient::get_admins() {
  auto text = run({"admins"});
  if (!text.ok()) return text.error();
  return with_parse_message(read_name_list(text.value()), "admins", false, text.value());
}

// Has no way to report an error: a failed run, an unreadable reply and a reply that is not a
// non-empty string all give "unknown".
std::string CpapiClient::get_panel_name() {
  auto text = run({"panel-name"});
  if (!text.ok()) return "unknown";
  auto name = read_optional_text(text.value());
  if (!name.ok() || !name.value()) return "unknown";
  return *name.value();
}

HelperResult<UserDomains> CpapiClient::get_domains(const std::vector<std::string>& users) {
  if (users.empty()) return UserDomains{};
  auto text = run(with_subcommand("domains", users));
  if (!text.ok()) return text.error();
  auto read = read_user_map<std::optional<std::string>>(
      text.value(), [](const DocView& v) { return reply::optional_string(v); });
  return with_parse_message(std::move(read), "domains", true, text.value());
}

HelperResult<std::optional<std::string>> CpapiClient::get_admin_email() {
  auto text = run({"admin-email"});
  if (!text.ok()) return text.error();
  return with_parse_message(read_optional_text(text.value()), "admin-email", false, text.value());
}

HelperResult<UserDomainLists> CpapiClient::get_all_user_domains(const std::vector<std::string>& users) {
  if (users.empty()) return UserDomainLists{};
  auto text = run(with_subcommand("all-user-domains", users));
  if (!text.ok()) return text.error();
  // Each user's value goes through the same list reader as a plain list of names, so one malformed
  // list fails the reply for all users.
  auto read = read_user_map<std::vector<std::string>>(text.value(), read_string_list);
  return with_parse_message(std::move(read), "all-user-domains", true, text.value());
}

HelperResult<UserDocroots> CpapiClient::get_domain_docroots(const std::vector<std::string>& users) {
  if (users.empty()) return UserDocroots{};
  auto text = run(with_subcommand("domain-docroots", users));
  if (!text.ok()) return text.error();
  // The pairs stay a list for each user, which keeps their order and any repeated first part.
  auto read = read_user_map<std::vector<std::pair<std::string, std::string>>>(text.value(), read_pair_list);
  return with_parse_message(std::move(read), "domain-docroots", true, text.value());
}

HelperResult<DbLoginPanelLogins> CpapiClient::get_dblogin_cplogin_pairs() {
  auto text = run({"dblogin-cplogin-pairs"});
  if (!text.ok()) return text.error();
  auto doc = reply::parse(text.value());
  reply::Read<DbLoginPanelLogins> read = [&]() -> reply::Read<DbLoginPanelLogins> {
    if (!doc.ok()) return doc.error();
    auto pairs = read_pair_list(DocView(doc.value()));
    if (!pairs.ok()) return pairs.error();
    DbLoginPanelLogins out;
    // A database login that occurs twice keeps its later panel login: a pair a, x followed by a, y
    // leaves y.
    for (auto& [db_login, panel_login] : pairs.value()) out.insert_or_assign(db_login, panel_login);
    return out;
  }();
  return with_parse_message(std::move(read), "dblogin-cplogin-pairs", true, text.value());
}

// Built at the first call, which C++ makes safe when several threads arrive at once. Using one
// object matters because the cached replies and the back-off live in it.
CpapiClient& default_cpapi_client() {
  static CpapiClient client(real_helper_runner(), real_clock());
  return client;
}

namespace helpers {

HelperResult<std::string> run_cpapi_helper(const std::vector<std::string>& args) {
  return default_cpapi_client().run(args);
}
bool cpapi_helper_exists() { return default_cpapi_client().helper_exists(); }
HelperResult<UserLookupResult> get_user_info(const std::vector<int64_t>& uids) {
  return default_cpapi_client().get_user_info(uids);
}
HelperResult<UserLookupResult> lookup_users(const std::vector<int64_t>& uids) {
  return default_cpapi_client().lookup_users(uids);
}
// Answers from the shared cache while its entry is fresh, so a change in the panel can show up
// late.
HelperResult<DbAccessInfo> get_db_access() { return default_cpapi_client().get_db_access(); }
HelperResult<std::optional<std::string>> get_login_url(std::string_view domain) {
  return default_cpapi_client().get_login_url(domain);
}
// Cached like get_db_access, and during a rest after a time-out it returns an error without
// running the helper.
HelperResult<std::vector<std::string>> get_resellers() { return default_cpapi_client().get_resellers(); }
HelperResult<std::vector<std::string>> get_reseller_users(std::string_view reseller) {
  return default_cpapi_client().get_reseller_users(reseller);
}
HelperResult<std::vector<std::string>> get_admins() { return default_cpapi_client().get_admins(); }
HelperResult<UserDomains> get_domains(const std::vector<std::string>& users) {
  return default_cpapi_client().get_domains(users);
}
HelperResult<std::optional<std::string>> get_admin_email() { return default_cpapi_client().get_admin_email(); }
HelperResult<UserDomainLists> get_all_user_domains(const std::vector<std::string>& users) {
  return default_cpapi_client().get_all_user_domains(users);
}
HelperResult<UserDocroots> get_domain_docroots(const std::vector<std::string>& users) {
  return default_cpapi_client().get_domain_docroots(users);
}
HelperResult<DbLoginPanelLogins> get_dblogin_cplogin_pairs() {
  return default_cpapi_client().get_dblogin_cplogin_pairs();
}

}  // namespace helpers

// Not cached, so a caller that needs the name often should keep it.
std::string get_panel_name() { return default_cpapi_client().get_panel_name(); }

}  // namespace tessorim
