// The requests the daemon makes of the plugin runner and what their
// replies make it do: "list" (the plugin classes of the plugins
// directory), "init" (one class with its settings), "execute" (one run on
// the cycle record, read back in place) and "shutdown" (sent by the
// runner itself). Every call is made with the runner's mutex held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/zel_data.hpp"
#include "plugins/bridge/plugin_runner.hpp"

namespace tessorim {

// One external plugin class as the runner lists it.
struct PluginDescriptor {
  std::string file;  // relative to the plugins directory; an absolute path stands alone
  std::string class_name;
  std::optional<uint32_t> order;
  std::optional<uint64_t> period;
  std::optional<uint64_t> timeout;

  bool operator==(const PluginDescriptor&) const = default;
};

// Reads the "plugins" member of a list reply's text: missing gives no
// descriptors; anything but an array of valid descriptors (objects, or
// arrays of file, class, order, period, timeout) gives the reader's error
// text ("missing field `file` at line 1 column 40").
Result<std::vector<PluginDescriptor>, std::string> parse_plugin_list(std::string_view reply_text);

// Lists the plugin classes of `dir`, remembering `dir` for a later
// respawn. Descriptors whose file fails the file trust check are dropped
// with an error event. Fails with CoreError::Config "list failed: ..." or
// "parse plugin list: ...", or with an exchange error.
Result<std::vector<PluginDescriptor>> list_plugins(PluginRunner& runner, const std::string& dir);

// Initialises one class in the current runner process. A status other
// than "ok" is CoreError::Plugin (class, message or "init failed").
Status init_plugin(PluginRunner& runner, const std::string& class_name, const nlohmann::json& plugin_config,
                   const std::optional<std::string>& db_url, bool is_user_plugin);

// One run of a class on the cycle record: sends the record (with what
// plugins added in the last run), and on "ok" reads the reply back into
// the record. "terminated" changes nothing and succeeds;
// "db_schema_error" kills the child and is DbSchemaFailure; any other
// status is CoreError::Plugin (class, message or "execute failed").
Status execute_plugin(PluginRunner& runner, const std::string& class_name, ZelData& data, RequestTimeout timeout,
                      double now);

// The reply's "message" when it is a text.
std::optional<std::string> reply_message(const nlohmann::json& reply);
// True when the reply is an object whose "status" is the given text.
bool reply_status_is(const nlohmann::json& reply, std::string_view status);

}  // namespace tessorim
