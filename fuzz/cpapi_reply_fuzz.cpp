// Fuzzes every reply reader of the control-panel helper client through a
// runner that answers with the fuzzed output. The first byte picks the
// operation, the second whether the helper exits 0; the rest is its
// standard output. Each answer is a value or a non-empty error text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "fuzz/fuzz_check.hpp"
#include "plugins/helpers/cpapi_client.hpp"

namespace {

using tessorim::fuzz::check;

class ScriptedRunner : public tessorim::HelperRunner {
 public:
  ScriptedRunner(std::string out, int exit_code) : out_(std::move(out)), exit_code_(exit_code) {}
  tessorim::HelperResult<tessorim::HelperOutput> run(const std::string&, const std::vector<std::string>&,
                                                     uint64_t) override {
    return tessorim::HelperOutput{tessorim::ExitStatus{exit_code_ << 8}, out_, "helper said no"};
  }

 private:
  std::string out_;
  int exit_code_;
};

template <typename T>
void judge(const tessorim::HelperResult<T>& r) {
  if (!r.ok()) check(!r.error().message.empty(), "a failed answer says why");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string out(reinterpret_cast<const char*>(data) + 2, size - 2);
  ScriptedRunner runner(out, data[1] % 16 == 0 ? 1 : 0);
  tessorim::CpapiClient client(runner, tessorim::real_clock(), "/usr/bin/fuzzed-helper");
  const std::vector<std::string> users{"alice", "bob"};
  switch (data[0] % 11) {
    case 0: judge(client.get_user_info({500, 501})); break;
    case 1: judge(client.lookup_users({500})); break;
    case 2: judge(client.get_db_access()); break;
    case 3: judge(client.get_login_url("example.com")); break;
    case 4: judge(client.get_resellers()); break;
    case 5: check(!client.get_panel_name().empty(), "the panel name is never empty"); break;
    case 6: judge(client.get_domains(users)); break;
    case 7: judge(client.get_admin_email()); break;
    case 8: judge(client.get_all_user_domains(users)); break;
    case 9: judge(client.get_domain_docroots(users)); break;
    default: judge(client.get_dblogin_cplogin_pairs()); break;
  }
  return 0;
}
