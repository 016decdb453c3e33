#include "plugins/bridge/runner_protocol.hpp"

#include <array>
#include <filesystem>
#include <limits>
#include <unordered_set>

#include "plugins/bridge/exchange.hpp"
#include "plugins/bridge/exchange_reader.hpp"
#include "core/json/json_pull.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_record.hpp"
#include "core/json/json_record_pull.hpp"
#include "core/json/json_view.hpp"
#include "core/json/json_writer.hpp"
#include "core/log.hpp"
#include "core/records_json.hpp"
#include "plugins/bridge/trust_check.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_plugins::python_plugin";

// The next value of the parser as a JSON value. False when the parser failed.
bool pull_json_value(JsonPull& p, nlohmann::json& out) {
  JsonPull::Value v;
  if (!p.value(v)) return false;
  switch (v.kind) {
    case JsonKind::Null: out = nullptr; return true;
    case JsonKind::Bool: out = v.flag; return true;
    case JsonKind::Integer:
      // The parser reads negative integers only down to -2^63.
      if (!v.flag) {
        out = v.magnitude;
      } else {
        out = static_cast<int64_t>(uint64_t{0} - v.magnitude);
      }
      return true;
    case JsonKind::Float: out = v.number; return true;
    case JsonKind::String: out = std::string(v.text); return true;
    case JsonKind::Array:
      out = nlohmann::json::array();
      for (bool first = true;; first = false) {
        const int r = p.next_element(first);
        if (r <= 0) return r == 0;
        nlohmann::json item;
        if (!pull_json_value(p, item)) return false;
        out.push_back(std::move(item));
      }
    case JsonKind::Object: {
      out = nlohmann::json::object();
      std::string_view key;
      size_t key_end = 0;
      for (bool first = true;; first = false) {
        const int r = p.next_member(first, key, key_end);
        if (r <= 0) return r == 0;
        std::string name(key);
        nlohmann::json item;
        if (!pull_json_value(p, item)) return false;
        out[std::move(name)] = std::move(item);
      }
    }
  }
  return true;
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

// How much of the request is sent at a time while the rest is built: the
// runner reads the record while the daemon still writes it.
constexpr size_t kRequestPiece = 256 * 1024;

// Appends the exchange document with the plugins' own keys and statistics fields
// of the last run added where the record has none of that name. The text
// may be handed to `spill` in pieces as it grows; false when spill stopped it.
bool append_outgoing_document(std::string& out, PluginRunner& runner, const ZelData& data,
                              const ExchangeTextSpill& spill) {
  const nlohmann::json& kept_keys = runner.kept_keys();
  const nlohmann::json& kept_stats = runner.kept_stats_fields();
  // Nothing to add: the record's text is written directly, which is far
  // cheaper than building a value for every container.
  if (kept_keys.empty() && kept_stats.empty()) return write_zel_data_json_text(out, data, kRequestPiece, spill);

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
  out += json_dump(doc);
  return true;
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

// What a returned document holds beyond the record: the plugins' own
// members and, per container id of "stats", the fields that are not the
// daemon's own. A later "stats" member replaces what an earlier one gave,
// and within it a later entry of the same id replaces an earlier one (an
// entry without such fields drops it).
class ReturnedExtras : public ExchangeReadObserver {
 public:
  nlohmann::json others = nlohmann::json::object();
  nlohmann::json stats_fields = nlohmann::json::object();

  bool other_member(std::string_view key, JsonPull& p) override {
    std::string name(key);
    nlohmann::json value;
    if (!pull_json_value(p, value)) return false;
    others[std::move(name)] = std::move(value);
    return true;
  }
  void stats_begin() override { stats_fields = nlohmann::json::object(); }
  void stats_entry_begin(std::string_view id) override {
    entry_id_.assign(id);
    entry_ = nlohmann::json();
  }
  bool stats_entry_member(std::string_view key, JsonPull& p) override {
    if (never_added_stats_fields().count(key) != 0) return p.skip_value();
    std::string name(key);
    nlohmann::json value;
    if (!pull_json_value(p, value)) return false;
    entry_[std::move(name)] = std::move(value);
    return true;
  }
  void stats_entry_end() override {
    if (entry_.is_null()) {
      stats_fields.erase(entry_id_);
    } else {
      stats_fields[entry_id_] = std::move(entry_);
    }
  }

 private:
  std::string entry_id_;
  nlohmann::json entry_;
};

// What an execute reply says: its last "status" and "message" members
// (when they are texts) and, from its last "zel_data" member, the staged
// read-back and the extras, when that member is an object.
struct ExecuteReply {
  std::string status = "\x01";  // no status text: matches no status
  std::optional<std::string> message;
  bool zel_data_object = false;
  ExchangeStagedRead staged;
  ReturnedExtras extras;
};

// Reads the reply in one pass: replies carry the whole record, which is
// read straight into staged records instead of through a parse tree or a
// JSON value. Returns the parser's error text for text that is not JSON.
Result<ExecuteReply, std::string> read_execute_reply(std::string_view text) {
  // The same limit as the parse tree's offsets.
  if (text.size() >= std::numeric_limits<uint32_t>::max()) return std::string("document too large");
  ExecuteReply reply;
  JsonPull p(text);
  JsonPull::Value root;
  auto text_member = [&](JsonPull::Value& v) -> std::optional<std::string> {
    if (v.kind == JsonKind::String) return std::string(v.text);
    if (is_container(v.kind)) p.skip_rest(v.kind, true);
    return std::nullopt;
  };
  if (p.value(root) && root.kind == JsonKind::Object) {
    std::string_view key;
    size_t key_end = 0;
    for (bool first = true;; first = false) {
      const int r = p.next_member(first, key, key_end);
      if (r <= 0) break;
      JsonPull::Value v;
      if (key == "status") {
        if (!p.value(v)) break;
        reply.status = text_member(v).value_or("\x01");
      } else if (key == "message") {
        if (!p.value(v)) break;
        reply.message = text_member(v);
      } else if (key == "zel_data") {
        if (!p.value(v)) break;
        reply.zel_data_object = v.kind == JsonKind::Object;
        reply.staged.clear();
        reply.extras = ReturnedExtras();
        if (reply.zel_data_object) {
          reply.staged.read_members(p, &reply.extras);
        } else if (is_container(v.kind)) {
          p.skip_rest(v.kind, true);
        }
      } else if (!p.skip_value()) {
        break;
      }
    }
  } else if (!p.failed() && root.kind == JsonKind::Array) {
    p.skip_rest(root.kind, true);
  }
  if (!p.finish()) return p.error();
  return reply;
}

}  // namespace

Status execute_plugin(PluginRunner& runner, const std::string& class_name, ZelData& data, RequestTimeout timeout,
                      double now) {
  // The request is sent in pieces while it is built, from a buffer that
  // is kept for the runner's life.
  Status begun = runner.begin_request(class_name, timeout);
  if (!begun.ok()) return begun;
  std::string& line = runner.request_buffer();
  line.clear();
  Status sent;
  const ExchangeTextSpill spill = [&](std::string& text) {
    sent = runner.send_piece(text);
    text.clear();
    return sent.ok();
  };
  line += "{\"class\":";
  append_json_string(line, class_name);
  line += ",\"now\":";
  append_json_double(line, now);
  line += ",\"op\":\"execute\",\"zel_data\":";
  if (!append_outgoing_document(line, runner, data, spill)) return sent;
  line += "}\n";
  if (!spill(line)) return sent;

  Result<std::string> reply_text = runner.receive_reply(class_name, timeout);
  if (!reply_text.ok()) return std::move(reply_text).error();
  // The reply's memory goes back to the reader once the reply is read.
  struct Recycle {
    PluginRunner& runner;
    std::string& text;
    ~Recycle() { runner.recycle_reply(std::move(text)); }
  } recycle{runner, reply_text.value()};
  Result<ExecuteReply, std::string> parsed = read_execute_reply(reply_text.value());
  if (!parsed.ok())
    return CoreError::config("parse runner response: " + parsed.error() + " (raw: " + reply_text.value() + ")");
  ExecuteReply& reply = parsed.value();

  if (reply.status == "terminated") return {};
  if (reply.status == "db_schema_error") {
    runner.kill_child();
    return CoreError::db_schema_failure(class_name, reply.message.value_or("db schema error"));
  }
  if (reply.status != "ok") return CoreError::plugin(class_name, reply.message.value_or("execute failed"));

  if (!reply.zel_data_object) {
    // Read as an empty document this would reset every exchanged field;
    // a plugin that sent no record back changed nothing.
    log_warn(kTarget, "plugin reply has no zel_data object; cycle record left unchanged",
             {{"plugin", LogValue(class_name)}});
    return {};
  }
  runner.kept_stats_fields() = std::move(reply.extras.stats_fields);
  (void)reply.staged.apply(data);
  runner.kept_keys() = std::move(reply.extras.others);
  return {};
}

}  // namespace tessorim
