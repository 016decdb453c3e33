/*
 * Judges a finished run by its exit status first and its encoding second, giving the standard
 * output or an error text.
 */
#include "plugins/helpers/helper_output.hpp"

#include <sys/wait.h>

#include "core/texts/os_error.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim {

// WEXITSTATUS has meaning only after a normal exit, so WIFEXITED is tested first; death by a
// signal is a failure.
bool ExitStatus::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string ExitStatus::text() const { return exit_status_text(wait_status); }

HelperResult<std::string> helper_output_text(std::string_view program, const HelperOutput& output) {
  if (!output.status.success()) {
    const std::string err = utf8_lossy(output.stderr_bytes);
    // Trimming comes before the cut, so surrounding blanks use up none of the 500 bytes.
    const std::string_view quoted = utf8_truncate_bytes(trim_unicode(err), kStderrQuoteBytes);
    return HelperError{std::string(program) + " exited with " + output.status.text() + ": " + std::string(quoted)};
  }
  if (auto bad = utf8_error_text(output.stdout_bytes)) return HelperError{"helper output is not valid UTF-8: " + *bad};
  return output.stdout_bytes;
}

}  // namespace tessorim
