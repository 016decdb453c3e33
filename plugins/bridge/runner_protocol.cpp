#include "plugins/bridge/runner_protocol.hpp"

#include <array>
#include <filesystem>
#include <limits>
#include <unordered_set>

#include "core/exchange.hpp"
#include "core/json_reader.hpp"
#include "core/json_record.hpp"
#include "core/json_view.hpp"
#include "core/json_writer.hpp"
#include "core/records_json.hpp"
#include "core/log.hpp"
#include "plugins/bridge/trust_check.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_plugins::python_plugin";

// The members of the exchange document that carry cycle-record fields;
// every other member of a returned document is the plugins' own.
constexpr std::array<std::string_view, 14> kCycleRecordKeys = {
    "ZEL_VERSION", "procs",    "totalHz", "stats",     "old_stats",     "timestamp",  "old_timestamp",
    "first_tick",  "users",    "faults",  "zel_usage", "zel_usages_5s", "dbvex_data", "dbvex_data_for_qm"};

bool is_cycle_record_key(std::string_view key) {
  for (std::string_view k : kCycleRecordKeys)
    if (k == key) return true;
  return false;
}

// The last member of that name (a repeated member counts once, the last
// one winning, as in any JSON object value), or nullptr.
const JsonNode* find_member(const JsonDoc& doc, const JsonNode& object, std::string_view key) {
  if (object.kind != JsonKind::Object) return nullptr;
  const JsonNode* found = nullptr;
  for (const JsonNode* c = doc.first_child(object); c; c = doc.next_sibling(*c))
    if (doc.key(*c) == key) found = c;
  return found;
}

nlohmann::json to_json_value(const JsonDoc& doc, const JsonNode& n) {
  switch (n.kind) {
    case JsonKind::Null: return nullptr;
    case JsonKind::Bool: return n.flag;
    case JsonKind::Integer:
      if (!n.flag) return n.magnitude;
      if (n.magnitude <= uint64_t{1} << 63) return static_cast<int64_t>(uint64_t{0} - n.magnitude);
      return -static_cast<double>(n.magnitude);
    case JsonKind::Float: return n.number;
    case JsonKind::String: return std::string(doc.text(n));
    case JsonKind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const JsonNode* c = doc.first_child(n); c; c = doc.next_sibling(*c)) out.push_back(to_json_value(doc, *c));
      return out;
    }
    case JsonKind::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (const JsonNode* c = doc.first_child(n); c; c = doc.next_sibling(*c))
        out[std::string(doc.key(*c))] = to_json_value(doc, *c);
      return out;
    }
  }
  return nullptr;
}

// One optional unsigned field: null is none.
std::string read_optional_unsigned(const DocView& v, uint64_t max, std::string_view expected,
                                   std::optional<uint64_t>& out) {
  if (v.kind() == JsonKind::Null) {
    out.reset();
    return {};
  }
  uint64_t value = 0;
  std::string err = read_json_unsigned(v, max, expected, value);
  if (err.empty()) out = value;
  return err;
}

// Reads field `index` (0 file, 1 class, 2 order, 3 period, 4 timeout).
std::string read_descriptor_field(const DocView& v, size_t index, PluginDescriptor& out) {
  std::optional<uint64_t> number;
  std::string err;
  switch (index) {
    case 0: return read_json_string(v, out.file);
    case 1: return read_json_string(v, out.class_name);
    case 2:
      err = read_optional_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32", number);
      if (err.empty()) out.order = number ? std::optional<uint32_t>(static_cast<uint32_t>(*number)) : std::nullopt;
      return err;
    case 3: return read_optional_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64", out.period);
    default: return read_optional_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64", out.timeout);
  }
}

constexpr std::array<std::string_view, 5> kDescriptorFields = {"file", "class", "order", "period", "timeout"};

Result<PluginDescriptor, std::string> read_descriptor(const DocView& v) {
  PluginDescriptor out;
  std::string err;
  if (v.kind() == JsonKind::Object) {
    std::array<bool, 5> seen{};
    v.each_member([&](std::string_view key, const DocView& value) {
      for (size_t i = 0; i < kDescriptorFields.size(); ++i) {
        if (kDescriptorFields[i] != key) continue;
        if (seen[i]) {
          err = "duplicate field `" + std::string(key) + "`" + value.at_key();
          return false;
        }
        seen[i] = true;
        err = read_descriptor_field(value, i, out);
        return err.empty();
      }
      return true;  // other keys are ignored
    });
    if (!err.empty()) return err;
    for (size_t i = 0; i < 2; ++i)
      if (!seen[i]) return "missing field `" + std::string(kDescriptorFields[i]) + "`" + v.at_end();
    return out;
  }
  if (v.kind() == JsonKind::Array) {
    size_t i = 0;
    v.each_element([&](const DocView& value) {
      if (i >= kDescriptorFields.size()) {
        err = "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array" + value.at_start();
        return false;
      }
      err = read_descriptor_field(value, i++, out);
      return err.empty();
    });
    if (!err.empty()) return err;
    if (i < kDescriptorFields.size())
      return "invalid length " + std::to_string(i) + ", expected struct PluginDescriptor with 5 elements" + v.at_end();
    return out;
  }
  return invalid_type(v, "struct PluginDescriptor");
}

}  // namespace

std::optional<std::string> reply_message(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto it = reply.find("message");
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool reply_status_is(const nlohmann::json& reply, std::string_view status) {
  if (!reply.is_object()) return false;
  const auto it = reply.find("status");
  return it != reply.end() && it->is_string() && it->get_ref<const std::string&>() == status;
}

Result<std::vector<PluginDescriptor>, std::string> parse_plugin_list(std::string_view reply_text) {
  Result<JsonDoc, std::string> parsed = JsonDoc::parse(reply_text);
  if (!parsed.ok()) return std::move(parsed).error();
  const JsonDoc& doc = parsed.value();
  std::vector<PluginDescriptor> out;
  if (doc.root().kind != JsonKind::Object) return out;

  const JsonNode* plugins = nullptr;
  for (const JsonNode* c = doc.first_child(doc.root()); c; c = doc.next_sibling(*c)) {
    if (doc.key(*c) != "plugins") continue;
    if (plugins != nullptr) return "duplicate field `plugins`" + DocView(doc, *c).at_key();
    plugins = c;
  }
  if (plugins == nullptr) return out;
  const DocView list(doc, *plugins);
  if (list.kind() != JsonKind::Array) return invalid_type(list, "a sequence");
  std::string err;
  list.each_element([&](const DocView& item) {
    Result<PluginDescriptor, std::string> d = read_descriptor(item);
    if (!d.ok()) {
      err = std::move(d).error();
      return false;
    }
    out.push_back(std::move(d).value());
    return true;
  });
  if (!err.empty()) return err;
  return out;
}

Result<std::vector<PluginDescriptor>> list_plugins(PluginRunner& runner, const std::string& dir) {
  runner.set_plugins_dir(dir);
  Result<RunnerReply> reply = runner.request_with_line({{"op", "list"}, {"plugins_dir", dir}}, runner.timings().list);
  if (!reply.ok()) return std::move(reply).error();
  if (!reply_status_is(reply->value, "ok"))
    return CoreError::config("list failed: " + reply_message(reply->value).value_or("<no message>"));

  Result<std::vector<PluginDescriptor>, std::string> listed = parse_plugin_list(reply->line);
  if (!listed.ok()) return CoreError::config("parse plugin list: " + listed.error());

  std::vector<PluginDescriptor> trusted;
  for (PluginDescriptor& d : listed.value()) {
    const std::string path = (std::filesystem::path(dir) / d.file).string();
    if (std::optional<std::string> reason = check_trusted_file(path)) {
      log_error(kTarget, "Refusing to load untrusted Python plugin",
                {{"plugin", LogValue(d.class_name)}, {"file", LogValue(d.file)}, {"reason", log_display(*reason)}});
      continue;
    }
    trusted.push_back(std::move(d));
  }
  return trusted;
}

Status init_plugin(PluginRunner& runner, const std::string& class_name, const nlohmann::json& plugin_config,
                   const std::optional<std::string>& db_url, bool is_user_plugin) {
  nlohmann::json req = {{"op", "init"},
                        {"class", class_name},
                        {"plugin_config", plugin_config},
                        {"db_url", db_url ? nlohmann::json(*db_url) : nlohmann::json(nullptr)},
                        {"is_user_plugin", is_user_plugin}};
  Result<nlohmann::json> reply = runner.request(req, runner.timings().init);
  if (!reply.ok()) return std::move(reply).error();
  if (reply_status_is(reply.value(), "ok")) return {};
  return CoreError::plugin(class_name, reply_message(reply.value()).value_or("init failed"));
}

namespace {

// The exchange document with the plugins' own keys and statistics fields
// of the last run added where the record has none of that name.
std::string outgoing_document(PluginRunner& runner, const ZelData& data) {
  const nlohmann::json& kept_keys = runner.kept_keys();
  const nlohmann::json& kept_stats = runner.kept_stats_fields();
  // Nothing to add: the record's text is written directly, which is far
  // cheaper than building a value for every container.
  if (kept_keys.empty() && kept_stats.empty()) return zel_data_to_json_text(data);

  nlohmann::json doc = zel_data_to_json(data);
  if (!doc.is_object()) doc = nlohmann::json::object();
  for (auto it = kept_keys.begin(); it != kept_keys.end(); ++it)
    if (!doc.contains(it.key())) doc[it.key()] = it.value();
  auto stats = doc.find("stats");
  if (!kept_stats.empty() && stats != doc.end() && stats->is_object()) {
    for (auto kept = kept_stats.begin(); kept != kept_stats.end(); ++kept) {
      auto entry = stats->find(kept.key());
      if (entry == stats->end() || !entry->is_object() || !kept.value().is_object()) continue;
      for (auto field = kept.value().begin(); field != kept.value().end(); ++field)
        if (!entry->contains(field.key())) (*entry)[field.key()] = field.value();
    }
  }
  return json_dump(doc);
}

// Names a kept statistics field can never be added under: the usage
// field names, and every field the record's own container entry always
// carries (the outgoing entry has them already, so keeping them would
// change nothing but would cost a merge of every entry on every run).
const std::unordered_set<std::string_view>& never_added_stats_fields() {
  static const std::unordered_set<std::string_view> names = [] {
    std::unordered_set<std::string_view> out;
    for (const std::string& name : usage_field_names()) out.insert(name);
    for (const auto& field : record_def<ProcZelEntry>().fields) out.insert(field.key);
    return out;
  }();
  return names;
}

// The plugin-added fields of a returned "stats" member: per container id,
// the fields that are not the daemon's own.
nlohmann::json added_stats_fields(const JsonDoc& doc, const JsonNode* stats) {
  nlohmann::json out = nlohmann::json::object();
  if (stats == nullptr || stats->kind != JsonKind::Object) return out;
  const auto& skip = never_added_stats_fields();
  for (const JsonNode* entry = doc.first_child(*stats); entry; entry = doc.next_sibling(*entry)) {
    if (entry->kind != JsonKind::Object) continue;
    nlohmann::json fields;
    for (const JsonNode* f = doc.first_child(*entry); f; f = doc.next_sibling(*f))
      if (skip.count(doc.key(*f)) == 0) fields[std::string(doc.key(*f))] = to_json_value(doc, *f);
    const std::string id(doc.key(*entry));
    if (fields.is_null()) {
      out.erase(id);
    } else {
      out[id] = std::move(fields);
    }
  }
  return out;
}

}  // namespace

Status execute_plugin(PluginRunner& runner, const std::string& class_name, ZelData& data, RequestTimeout timeout,
                      double now) {
  std::string line = "{\"class\":";
  append_json_string(line, class_name);
  line += ",\"now\":";
  append_json_double(line, now);
  line += ",\"op\":\"execute\",\"zel_data\":";
  line += outgoing_document(runner, data);
  line += '}';

  Result<std::string> reply_text = runner.request_text(std::move(line), class_name, timeout);
  if (!reply_text.ok()) return std::move(reply_text).error();
  // Replies carry the whole record, so they are read with the strict
  // reader straight into the record instead of through a JSON value.
  Result<JsonDoc, std::string> parsed = JsonDoc::parse_borrowed(reply_text.value());
  if (!parsed.ok())
    return CoreError::config("parse runner response: " + parsed.error() + " (raw: " + reply_text.value() + ")");
  const JsonDoc& doc = parsed.value();
  const JsonNode& root = doc.root();

  const JsonNode* status = find_member(doc, root, "status");
  const std::string_view status_text =
      status != nullptr && status->kind == JsonKind::String ? doc.text(*status) : std::string_view("\x01");
  const JsonNode* message_node = find_member(doc, root, "message");
  const std::optional<std::string> message =
      message_node != nullptr && message_node->kind == JsonKind::String
          ? std::optional<std::string>(std::string(doc.text(*message_node)))
          : std::nullopt;

  if (status_text == "terminated") return {};
  if (status_text == "db_schema_error") {
    runner.kill_child();
    return CoreError::db_schema_failure(class_name, message.value_or("db schema error"));
  }
  if (status_text != "ok") return CoreError::plugin(class_name, message.value_or("execute failed"));

  const JsonNode* returned = find_member(doc, root, "zel_data");
  if (returned == nullptr || returned->kind != JsonKind::Object) {
    // Read as an empty document this would reset every exchanged field;
    // a plugin that sent no record back changed nothing.
    log_warn(kTarget, "plugin reply has no zel_data object; cycle record left unchanged",
             {{"plugin", LogValue(class_name)}});
    return {};
  }
  runner.kept_stats_fields() = added_stats_fields(doc, find_member(doc, *returned, "stats"));
  (void)zel_data_update_from_doc(data, doc, *returned);
  nlohmann::json others = nlohmann::json::object();
  for (const JsonNode* c = doc.first_child(*returned); c; c = doc.next_sibling(*c))
    if (!is_cycle_record_key(doc.key(*c))) others[std::string(doc.key(*c))] = to_json_value(doc, *c);
  runner.kept_keys() = std::move(others);
  return {};
}

}  // namespace tessorim
