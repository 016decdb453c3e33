/*
 * Turns the text of a user reply into a UserLookupResult, or into an error text. The parsed
 * document goes to read_lookup, which accepts an object with named members or an array with the
 * same two values by position. Both forms hand each value to read_lookup_field by index, and the
 * record definitions describe the entries of the two lists. Errors travel as strings, an empty one
 * meaning success.
 */
#include "core/helper_replies.hpp"

#include "core/json/json_reader.hpp"
#include "core/json/json_record.hpp"

namespace tessorim {
namespace {

const RecordDef<UserInfo>& user_info_def() {
  using R = UserInfo;
  // Built on the first call and shared afterwards. The text states 7 elements, so it has to change
  // together with the field list.
  static const RecordDef<R> def({"struct UserInfo", "struct UserInfo with 7 elements"},
                                {{"uid", &R::uid},
                                 {"username", &R::username},
                                 {"email", &R::email},
                                 {"domain", &R::domain},
                                 {"locale", &R::locale},
                                 {"reseller", &R::reseller},
                                 {"display_name", &R::display_name}});
  return def;
}

const RecordDef<UnresolvedUid>& unresolved_uid_def() {
  using R = UnresolvedUid;
  static const RecordDef<R> def({"struct UnresolvedUid", "struct UnresolvedUid with 2 elements"},
                                {{"uid", &R::uid}, {"reason", &R::reason}});
  return def;
}

constexpr RecordTexts kUserLookupResultTexts{"struct UserLookupResult", "struct UserLookupResult with 2 elements"};

// The array of users given as the value of `users`.
Result<std::vector<UserInfo>, std::string> read_user_info(const DocView& v) {
  return read_record_list(v, user_info_def());
}

// The array of uids given as the value of `unresolved`.
Result<std::vector<UnresolvedUid>, std::string> read_unresolved_uid(const DocView& v) {
  return read_record_list(v, unresolved_uid_def());
}

// Reads field 0 (users) or 1 (unresolved) into the result.
std::string read_lookup_field(size_t index, const DocView& v, UserLookupResult& out) {
  if (index == 0) {
    auto users = read_user_info(v);
    if (!users) return std::move(users).error();
    out.users = std::move(users).value();
  } else {
    auto unresolved = read_unresolved_uid(v);
    if (!unresolved) return std::move(unresolved).error();
    out.unresolved = std::move(unresolved).value();
  }
  return {};
}

Result<UserLookupResult, std::string> read_lookup(const DocView& v) {
  // The order is tied to read_lookup_field: index 0 fills users and index 1 fills unresolved, in
  // the object form and the array form alike.
  static constexpr std::string_view kKeys[2] = {"users", "unresolved"};
  UserLookupResult out;
  std::string err;
  if (v.kind() == JsonKind::Object) {
    bool seen[2] = {false, false};
    v.each_member([&](std::string_view key, const DocView& value) {
      // Index 2 stands for an unknown key, so "users", "extra", "unresolved" give 0, 2 and 1, and
      // the middle one is passed over.
      size_t idx = key == kKeys[0] ? 0 : key == kKeys[1] ? 1 : 2;
      if (idx == 2) return true;
      if (seen[idx]) {
        err = "duplicate field `" + std::string(key) + "`" + value.at_key();
        return false;
      }
      seen[idx] = true;
      err = read_lookup_field(idx, value, out);
      return err.empty();
    });
    // Tested before the missing-field check, because a walk stopped by an error may leave later
    // fields unseen and would otherwise be reported as missing a field.
    if (!err.empty()) return err;
    for (size_t i = 0; i < 2; ++i) {
      if (!seen[i]) return "missing field `" + std::string(kKeys[i]) + "`" + v.at_end();
    }
    return out;
  }
  if (v.kind() == JsonKind::Array) {
    size_t i = 0;
    v.each_element([&](const DocView& value) {
      // Reached at the third element, after two good ones, but the message gives the array's full
      // size: four elements report "invalid length 4".
      if (i >= 2) {
        err = "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array" + value.at_start();
        return false;
      }
      err = read_lookup_field(i++, value, out);
      return err.empty();
    });
    if (!err.empty()) return err;
    // Here `i` is the number of elements read, so an empty array reports length 0 and an array
    // with one valid element reports length 1.
    if (i < 2) {
      return "invalid length " + std::to_string(i) + ", expected " + std::string(kUserLookupResultTexts.length_text) +
             v.at_end();
    }
    return out;
  }
  return invalid_type(v, kUserLookupResultTexts.struct_text);
}

}  // namespace

Result<UserLookupResult, std::string> read_user_lookup_result(std::string_view text) {
  auto doc = JsonDoc::parse_borrowed(text);
  if (!doc) return std::move(doc).error();
  return read_lookup(DocView(doc.value()));
}

}  // namespace tessorim
