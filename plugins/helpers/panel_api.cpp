/*
 * Passes each panel operation to one client held by reference, so answers and errors come back
 * exactly as the client gives them.
 */
#include "plugins/helpers/panel_api.hpp"

#include "plugins/helpers/cpapi_client.hpp"

namespace tessorim {

CpapiHelper::CpapiHelper() : client_(default_cpapi_client()) {}
// The client is not owned and must outlive this object.
CpapiHelper::CpapiHelper(CpapiClient& client) : client_(client) {}

bool CpapiHelper::helper_exists() { return client_.helper_exists(); }
HelperResult<std::optional<std::string>> CpapiHelper::admin_email() { return client_.get_admin_email(); }
HelperResult<UserLookupResult> CpapiHelper::user_info(const std::vector<int64_t>& uids) {
  return client_.get_user_info(uids);
}
// The system's view comes from lookup_users, the panel's from get_user_info; the two share a
// signature, so a swap would compile unnoticed.
HelperResult<UserLookupResult> CpapiHelper::user_info_sys(const std::vector<int64_t>& uids) {
  return client_.lookup_users(uids);
}
HelperResult<std::vector<std::string>> CpapiHelper::resellers() { return client_.get_resellers(); }
HelperResult<std::optional<std::string>> CpapiHelper::login_url(std::string_view domain) {
  return client_.get_login_url(domain);
}

}  // namespace tessorim
