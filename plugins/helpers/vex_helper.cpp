/*
 * Asks the vexator helper for the limits of the given users and reads its JSON reply into a map by
 * user name. The names become arguments of one run, the output's text goes to read_vex_limits, and
 * that reads each member through read_entry. Any failure on the way ends the request with an
 * error, so a caller gets the whole map or none of it.
 */
#include "plugins/helpers/vex_helper.hpp"

#include "core/helper_replies.hpp"
#include "core/host_paths.hpp"
#include "plugins/helpers/reply_reader.hpp"

namespace tessorim {

namespace {

// Reads one user's limits. No field is required, so {"cpu": 50} gives cpu 50, no io, no error and
// absent false.
Result<VexLimits, std::string> read_entry(const DocView& node) {
  // The indexes f[0] to f[3] below follow this order, as does a reply entry in array form.
  static constexpr reply::FieldSpec kFields[] = {
      {"cpu", false}, {"io", false}, {"error", false}, {"absent", false}};
  auto fields = reply::record_fields(node, kVexLimitsTexts, kFields);
  if (!fields.ok()) return fields.error();
  const auto& f = fields.value();
  VexLimits limits;
  auto cpu = reply::optional_number(f[0]);
  if (!cpu.ok()) return cpu.error();
  auto io = reply::optional_number(f[1]);
  if (!io.ok()) return io.error();
  auto error = reply::optional_string(f[2]);
  if (!error.ok()) return error.error();
  auto absent = reply::boolean(f[3], false);
  if (!absent.ok()) return absent.error();
  limits.cpu = cpu.value();
  limits.io = io.value();
  limits.error = std::move(error.value());
  limits.absent = absent.value();
  return limits;
}

}  // namespace

Result<VexLimitsByUser, std::string> read_vex_limits(std::string_view text) {
  auto doc = reply::parse(text);
  if (!doc.ok()) return doc.error();
  auto members = reply::map_members(DocView(doc.value()));
  if (!members.ok()) return members.error();
  VexLimitsByUser out;
  // One malformed entry refuses the whole reply. That includes an entry a later one of the same
  // name would replace, since each is read before it is stored. A repeated key inside an entry is
  // an error, unlike a repeated user name.
  for (const auto& [name, value] : members.value()) {
    auto entry = read_entry(value);
    if (!entry.ok()) return entry.error();
    out.insert_or_assign(std::string(name), std::move(entry.value()));
  }
  return out;
}

VexHelperClient::VexHelperClient(HelperRunner& runner, std::string program, uint64_t timeout_secs)
    : runner_(runner), program_(std::move(program)), timeout_secs_(timeout_secs) {}

std::string VexHelperClient::program() const {
  return program_.empty() ? paths::host_path(paths::kVexHelper).string() : program_;
}

HelperResult<VexLimitsByUser> VexHelperClient::get_vex_limits(const std::vector<std::string>& users) {
  // Returns before the program path is resolved, so no users also means no error from a helper
  // that cannot run.
  if (users.empty()) return VexLimitsByUser{};
  std::vector<std::string> args;
  // One extra place for the "limits" command, which must come before the names.
  args.reserve(users.size() + 1);
  args.push_back("limits");
  args.insert(args.end(), users.begin(), users.end());
  const std::string path = program();
  auto output = runner_.run(path, args, timeout_secs_);
  if (!output.ok()) return output.error();
  auto text = helper_output_text(path, output.value());
  if (!text.ok()) return text.error();
  auto limits = read_vex_limits(text.value());
  // Adds the start of the output to the reader's text, so the message shows what the helper really
  // printed.
  if (!limits.ok())
    return HelperError{"failed to parse vex-helper JSON: " + limits.error() +
                       ": output=" + reply::quote_output(text.value())};
  return std::move(limits.value());
}

namespace helpers {
HelperResult<VexLimitsByUser> get_vex_limits(const std::vector<std::string>& users) {
  return VexHelperClient(real_helper_runner()).get_vex_limits(users);
}
}  // namespace helpers

}  // namespace tessorim
