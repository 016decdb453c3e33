// The operations on the control panel that the container collector, the
// reseller set and the fault notifier use, behind a replaceable handle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/helper_replies.hpp"
#include "plugins/helpers/helper_output.hpp"

namespace tessorim {

class CpapiClient;

// The control panel as its callers see it. Failures are error texts.
class PanelApi {
 public:
  virtual ~PanelApi() = default;
  // Whether the control-panel helper is installed.
  virtual bool helper_exists() = 0;
  // The administrator's e-mail address, none when the panel has none.
  virtual HelperResult<std::optional<std::string>> admin_email() = 0;
  // The panel's view of these users ("user-info").
  virtual HelperResult<UserLookupResult> user_info(const std::vector<int64_t>& uids) = 0;
  // The system's view of these users ("user-info-sys").
  virtual HelperResult<UserLookupResult> user_info_sys(const std::vector<int64_t>& uids) = 0;
  // The reseller names; answers (and failures) kept for 60 seconds.
  virtual HelperResult<std::vector<std::string>> resellers() = 0;
  // The panel's login address for an account's domain, or none.
  virtual HelperResult<std::optional<std::string>> login_url(std::string_view domain) = 0;
};

// PanelApi through the control-panel helper: forwards every operation to
// the process-wide client, or to the client it is given (tests).
class CpapiHelper : public PanelApi {
 public:
  CpapiHelper();
  explicit CpapiHelper(CpapiClient& client);

  bool helper_exists() override;
  HelperResult<std::optional<std::string>> admin_email() override;
  HelperResult<UserLookupResult> user_info(const std::vector<int64_t>& uids) override;
  HelperResult<UserLookupResult> user_info_sys(const std::vector<int64_t>& uids) override;
  HelperResult<std::vector<std::string>> resellers() override;
  HelperResult<std::optional<std::string>> login_url(std::string_view domain) override;

 private:
  CpapiClient& client_;
};

}  // namespace tessorim
