/*
 * Reads the saved top file into typed records and writes accounts back as JSON. Reading is
 * table-driven: each record type has one static definition listing its fields, and
 * parse_saved_top_data starts the nested reader at the outermost one. Writing has two parallel
 * paths, top_user_to_json building a JSON value and append_top_user_pretty appending text straight
 * to a buffer. Both must give the same members under the same conditions, so a field added to a
 * record has to reach its definition and both writers.
 */
#include "cli/top/top_records.hpp"

#include "core/json/json_record_nested.hpp"
#include "core/json/json_writer.hpp"

namespace tessorim::top {

namespace {

constexpr auto kRequired = NestedPresence::Required;
// Fields with this presence keep the member's initial value when the input leaves them out.
constexpr auto kDefaulted = NestedPresence::Defaulted;

}  // namespace

// The record definitions, found by the nested reader through these names.
const NestedRecordDef<CpuUsage>& nested_record_def(const CpuUsage*);
const NestedRecordDef<IoUsage>& nested_record_def(const IoUsage*);
const NestedRecordDef<TopUsage>& nested_record_def(const TopUsage*);
const NestedRecordDef<TopLimits>& nested_record_def(const TopLimits*);
const NestedRecordDef<Restriction>& nested_record_def(const Restriction*);
const NestedRecordDef<DomainScalar>& nested_record_def(const DomainScalar*);
const NestedRecordDef<DomainMetrics>& nested_record_def(const DomainMetrics*);
const NestedRecordDef<TopDomain>& nested_record_def(const TopDomain*);
const NestedRecordDef<TopUser>& nested_record_def(const TopUser*);
const NestedRecordDef<SavedTopData>& nested_record_def(const SavedTopData*);

// The unnamed pointer is only a tag that picks the overload by type, so callers can pass null. The
// definition is a function-local static: it is built on the first call, and the returned reference
// stays valid afterwards.
const NestedRecordDef<CpuUsage>& nested_record_def(const CpuUsage*) {
  // The element count in the second text is written by hand, here and in the definitions below, so
  // it has to change together with the field list.
  static const NestedRecordDef<CpuUsage> def(
      {"struct CpuUsage", "struct CpuUsage with 2 elements"},
      {nested_field<&CpuUsage::all>("all"), nested_field<&CpuUsage::mysql>("mysql", kDefaulted)});
  return def;
}

const NestedRecordDef<IoUsage>& nested_record_def(const IoUsage*) {
  static const NestedRecordDef<IoUsage> def(
      {"struct IoUsage", "struct IoUsage with 2 elements"},
      {nested_field<&IoUsage::all>("all"), nested_field<&IoUsage::mysql>("mysql", kDefaulted)});
  return def;
}

const NestedRecordDef<TopUsage>& nested_record_def(const TopUsage*) {
  static const NestedRecordDef<TopUsage> def(
      {"struct TopUsage", "struct TopUsage with 6 elements"},
      {nested_field<&TopUsage::cpu>("cpu"), nested_field<&TopUsage::io>("io"), nested_field<&TopUsage::iops>("iops"),
       nested_field<&TopUsage::ep>("ep"), nested_field<&TopUsage::mem>("mem"), nested_field<&TopUsage::pno>("pno")});
  return def;
}

// Same fields as TopUsage but a type of its own, so its definition carries its own name in the
// texts.
const NestedRecordDef<TopLimits>& nested_record_def(const TopLimits*) {
  static const NestedRecordDef<TopLimits> def(
      {"struct TopLimits", "struct TopLimits with 6 elements"},
      {nested_field<&TopLimits::cpu>("cpu"), nested_field<&TopLimits::io>("io"),
       nested_field<&TopLimits::iops>("iops"), nested_field<&TopLimits::ep>("ep"),
       nested_field<&TopLimits::mem>("mem"), nested_field<&TopLimits::pno>("pno")});
  return def;
}

const NestedRecordDef<Restriction>& nested_record_def(const Restriction*) {
  static const NestedRecordDef<Restriction> def(
      {"struct Restriction", "struct Restriction with 2 elements"},
      {nested_field<&Restriction::time>("time"), nested_field<&Restriction::reason>("reason")});
  return def;
}

// Domains carry no MySQL share, hence a record with the total alone.
const NestedRecordDef<DomainScalar>& nested_record_def(const DomainScalar*) {
  static const NestedRecordDef<DomainScalar> def({"struct DomainScalar", "struct DomainScalar with 1 element"},
                                                 {nested_field<&DomainScalar::all>("all")});
  return def;
}

const NestedRecordDef<DomainMetrics>& nested_record_def(const DomainMetrics*) {
  static const NestedRecordDef<DomainMetrics> def(
      {"struct DomainMetrics", "struct DomainMetrics with 6 elements"},
      {nested_field<&DomainMetrics::cpu>("cpu"), nested_field<&DomainMetrics::io>("io"),
       nested_field<&DomainMetrics::iops>("iops"), nested_field<&DomainMetrics::ep>("ep"),
       nested_field<&DomainMetrics::mem>("mem"), nested_field<&DomainMetrics::pno>("pno")});
  return def;
}

// The name is optional in the record, so a missing one can be left out again on output, while a
// missing docroot becomes an empty string and is still printed.
const NestedRecordDef<TopDomain>& nested_record_def(const TopDomain*) {
  static const NestedRecordDef<TopDomain> def(
      {"struct TopDomain", "struct TopDomain with 5 elements"},
      {nested_field<&TopDomain::id>("id"), nested_field<&TopDomain::name>("name", kDefaulted),
       nested_field<&TopDomain::docroot>("docroot", kDefaulted), nested_field<&TopDomain::usage>("usage"),
       nested_field<&TopDomain::limit>("limit")});
  return def;
}

// A username, domain or reseller left empty here is not an error: fill_usernames and
// select_accounts complete them later from the panel or system names.
const NestedRecordDef<TopUser>& nested_record_def(const TopUser*) {
  static const NestedRecordDef<TopUser> def(
      {"struct TopUser", "struct TopUser with 9 elements"},
      {nested_field<&TopUser::id>("id", kRequired), nested_field<&TopUser::username>("username", kDefaulted),
       nested_field<&TopUser::domain>("domain", kDefaulted), nested_field<&TopUser::reseller>("reseller", kDefaulted),
       nested_field<&TopUser::usage>("usage"), nested_field<&TopUser::limit>("limit"),
       nested_field<&TopUser::restricted>("restricted", kDefaulted),
       // Absent or null reads as none, but the array form has no default.
       nested_field<&TopUser::restriction>("restriction", NestedPresence::ObjectDefaulted),
       nested_field<&TopUser::domains>("domains", kDefaulted)});
  return def;
}

const NestedRecordDef<SavedTopData>& nested_record_def(const SavedTopData*) {
  static const NestedRecordDef<SavedTopData> def(
      {"struct SavedTopData", "struct SavedTopData with 3 elements"},
      {nested_field<&SavedTopData::timestamp>("timestamp", kDefaulted),
       nested_field<&SavedTopData::users>("users", kDefaulted),
       nested_field<&SavedTopData::resellers>("resellers", kDefaulted)});
  return def;
}

// The typed null pointer selects the definition of the outermost record and is never dereferenced.
Result<SavedTopData, std::string> parse_saved_top_data(std::string_view text) {
  return read_nested_record_text(text, nested_record_def(static_cast<const SavedTopData*>(nullptr)));
}

namespace {

// A null share drops the "mysql" key instead of printing null: all 12.5 with a null share gives
// {"all": 12.5}. A "-" set by merge_mysql passes through unchanged.
nlohmann::json figure_json(double all, const nlohmann::json& mysql) {
  nlohmann::json out = nlohmann::json::object();
  out["all"] = json_number(all);
  if (!mysql.is_null()) out["mysql"] = mysql;
  return out;
}

// A template because TopUsage and TopLimits are unrelated types with the same member names.
template <typename M>
nlohmann::json metrics_json(const M& m) {
  nlohmann::json out = nlohmann::json::object();
  out["cpu"] = figure_json(m.cpu.all, m.cpu.mysql);
  out["io"] = figure_json(m.io.all, m.io.mysql);
  out["iops"] = json_number(m.iops);
  out["ep"] = json_number(m.ep);
  out["mem"] = json_number(m.mem);
  out["pno"] = json_number(m.pno);
  return out;
}

nlohmann::json domain_metrics_json(const DomainMetrics& m) {
  nlohmann::json out = nlohmann::json::object();
  // The JSON library turns a braced list of pairs that start with a string into an object, so this
  // is {"all": n} and not an array.
  out["cpu"] = {{"all", json_number(m.cpu.all)}};
  out["io"] = {{"all", json_number(m.io.all)}};
  out["iops"] = json_number(m.iops);
  out["ep"] = json_number(m.ep);
  out["mem"] = json_number(m.mem);
  out["pno"] = json_number(m.pno);
  return out;
}

nlohmann::json domain_json(const TopDomain& d) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = d.id;
  if (d.name) out["name"] = *d.name;
  out["docroot"] = d.docroot;
  out["usage"] = domain_metrics_json(d.usage);
  out["limit"] = domain_metrics_json(d.limit);
  return out;
}

}  // namespace

// Members may be set in any order here, because nlohmann::json keeps object keys sorted. The text
// writer below has no such help and must follow byte order by hand.
nlohmann::json top_user_to_json(const TopUser& user) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = user.id;
  out["username"] = user.username;
  out["domain"] = user.domain;
  out["reseller"] = user.reseller;
  out["usage"] = metrics_json(user.usage);
  out["limit"] = metrics_json(user.limit);
  out["restricted"] = user.restricted;
  if (user.restriction) out["restriction"] = {{"time", user.restriction->time}, {"reason", user.restriction->reason}};
  if (!user.domains.empty()) {
    nlohmann::json domains = nlohmann::json::array();
    for (const TopDomain& d : user.domains) domains.push_back(domain_json(d));
    out["domains"] = std::move(domains);
  }
  return out;
}

namespace {

// Writes an object's members in the order the caller gives them, which
// is their byte order: the same text append_json_pretty gives.
class PrettyObject {
 public:
  // The opening brace is written at once, so construct this exactly where the value belongs. The
  // level is that of the closing brace, two spaces each: at level 1 the keys stand at 4 spaces and
  // the closing brace at 2.
  PrettyObject(std::string& out, int level) : out_(out), level_(level) { out_ += '{'; }
  // Separator, indentation and name only: the caller must append exactly one value before the next
  // key or close.
  void key(std::string_view name) {
    out_ += first_ ? "\n" : ",\n";
    first_ = false;
    out_.append(static_cast<size_t>(level_ + 1) * 2, ' ');
    out_ += '"';
    out_ += name;  // fixed ASCII names: nothing to escape
    out_ += "\": ";
  }
  // There is no destructor doing this, so every object needs an explicit close. Without members
  // the result is "{}" on one line.
  void close() {
    if (first_) {
      out_ += '}';
      return;
    }
    out_ += '\n';
    out_.append(static_cast<size_t>(level_) * 2, ' ');
    out_ += '}';
  }
  // The level to pass on when a member's value is itself an object or array.
  int inner() const { return level_ + 1; }

 private:
  std::string& out_;
  int level_;
  bool first_ = true;
};

// The share is left out both for a null pointer, which domains pass, and for a JSON null, which
// hide_mysql sets.
void append_figure(std::string& out, double all, const nlohmann::json* mysql, int level) {
  PrettyObject o(out, level);
  o.key("all");
  append_json_double_pretty(out, all);
  if (mysql != nullptr && !mysql->is_null()) {
    o.key("mysql");
    append_json_pretty(out, *mysql, o.inner());
  }
  o.close();
}

// The calls follow byte order, not the order of the struct: "ep" comes before "io", and "io"
// before "iops" because it is its prefix.
template <typename M>
void append_metrics(std::string& out, const M& m, int level) {
  PrettyObject o(out, level);
  o.key("cpu");
  // This must be if constexpr: DomainScalar has no mysql member, so the other branch would not
  // compile for DomainMetrics.
  if constexpr (std::is_same_v<M, DomainMetrics>) {
    append_figure(out, m.cpu.all, nullptr, o.inner());
  } else {
    append_figure(out, m.cpu.all, &m.cpu.mysql, o.inner());
  }
  o.key("ep");
  append_json_double_pretty(out, m.ep);
  o.key("io");
  if constexpr (std::is_same_v<M, DomainMetrics>) {
    append_figure(out, m.io.all, nullptr, o.inner());
  } else {
    append_figure(out, m.io.all, &m.io.mysql, o.inner());
  }
  o.key("iops");
  append_json_double_pretty(out, m.iops);
  o.key("mem");
  append_json_double_pretty(out, m.mem);
  o.key("pno");
  append_json_double_pretty(out, m.pno);
  o.close();
}

// Writes no indentation before its brace; the caller has already placed it.
void append_domain(std::string& out, const TopDomain& d, int level) {
  PrettyObject o(out, level);
  o.key("docroot");
  append_json_string(out, d.docroot);
  o.key("id");
  append_json_u64(out, d.id);
  o.key("limit");
  append_metrics(out, d.limit, o.inner());
  if (d.name) {
    o.key("name");
    append_json_string(out, *d.name);
  }
  o.key("usage");
  append_metrics(out, d.usage, o.inner());
  o.close();
}

}  // namespace

// Key order is again fixed by hand: "domain" before "domains", "restricted" before "restriction",
// "usage" before "username". Nothing is written before the opening brace or after the closing one,
// so separators between accounts are left to the caller.
void append_top_user_pretty(std::string& out, const TopUser& user, int level) {
  PrettyObject o(out, level);
  o.key("domain");
  append_json_string(out, user.domain);
  if (!user.domains.empty()) {
    o.key("domains");
    out += "[\n";
    // Elements sit one level below the "domains" key. At level 1 the key and the closing bracket
    // stand at 4 spaces and each domain at 6.
    const int inner = o.inner() + 1;
    for (size_t i = 0; i < user.domains.size(); ++i) {
      if (i != 0) out += ",\n";
      out.append(static_cast<size_t>(inner) * 2, ' ');
      append_domain(out, user.domains[i], inner);
    }
    out += '\n';
    out.append(static_cast<size_t>(o.inner()) * 2, ' ');
    out += ']';
  }
  o.key("id");
  append_json_u64(out, user.id);
  o.key("limit");
  append_metrics(out, user.limit, o.inner());
  o.key("reseller");
  append_json_string(out, user.reseller);
  o.key("restricted");
  append_json_bool(out, user.restricted);
  if (user.restriction) {
    o.key("restriction");
    // Writes into the same buffer as the outer object, so it has to be closed before the outer one
    // gets its next key.
    PrettyObject r(out, o.inner());
    r.key("reason");
    append_json_string(out, user.restriction->reason);
    r.key("time");
    append_json_i64(out, user.restriction->time);
    r.close();
  }
  o.key("usage");
  append_metrics(out, user.usage, o.inner());
  o.key("username");
  append_json_string(out, user.username);
  o.close();
}

}  // namespace tessorim::top
