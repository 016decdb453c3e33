/*
 * Asks the monitoring helper for its status and turns the JSON it prints into a QmStatus. A
 * request runs the program, takes the text of its output and hands that to read_qm_status; the
 * first step to fail ends the request with its error. Nothing is kept between calls but the
 * runner, the path and the time-out.
 */
#include "plugins/helpers/qm_helper.hpp"

#include "core/helper_replies.hpp"
#include "core/host_paths.hpp"
#include "plugins/helpers/reply_reader.hpp"

namespace tessorim {

Result<QmStatus, std::string> read_qm_status(std::string_view text) {
  // The order matters twice: a reply in array form is matched by position, and f[0] to f[2] below
  // use the same indexes.
  static constexpr reply::FieldSpec kFields[] = {{"qmt_disabled", true}, {"client_enabled", true}, {"error", false}};
  auto doc = reply::parse(text);
  if (!doc.ok()) return doc.error();
  auto fields = reply::record_fields(DocView(doc.value()), kQmStatusTexts, kFields);
  if (!fields.ok()) return fields.error();
  const auto& f = fields.value();
  auto disabled = reply::boolean(f[0]);
  if (!disabled.ok()) return disabled.error();
  auto enabled = reply::boolean(f[1]);
  if (!enabled.ok()) return enabled.error();
  auto error = reply::optional_string(f[2]);
  if (!error.ok()) return error.error();
  return QmStatus{disabled.value(), enabled.value(), std::move(error.value())};
}

QmHelperClient::QmHelperClient(HelperRunner& runner, std::string program, uint64_t timeout_secs)
    : runner_(runner), program_(std::move(program)), timeout_secs_(timeout_secs) {}

std::string QmHelperClient::program() const {
  return program_.empty() ? paths::host_path(paths::kQmHelper).string() : program_;
}

HelperResult<QmStatus> QmHelperClient::get_qm_status() {
  // Resolved once, so the run and the check of its output speak of the same path.
  const std::string path = program();
  auto output = runner_.run(path, {"status"}, timeout_secs_);
  if (!output.ok()) return output.error();
  auto text = helper_output_text(path, output.value());
  if (!text.ok()) return text.error();
  auto status = read_qm_status(text.value());
  // Only the start of the output is quoted, which bounds the error's length however much the
  // helper printed.
  if (!status.ok())
    return HelperError{"failed to parse qm-helper JSON: " + status.error() +
                       ": output=" + reply::quote_output(text.value())};
  return std::move(status.value());
}

namespace helpers {
HelperResult<QmStatus> get_qm_status() { return QmHelperClient(real_helper_runner()).get_qm_status(); }
}  // namespace helpers

}  // namespace tessorim
