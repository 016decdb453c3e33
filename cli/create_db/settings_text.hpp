// The server-ID line rewrite of the settings file's text: every
// `server_id` line is replaced in place, or one is appended, and every
// other line stays as it was (line endings become line feeds).
#pragma once

#include <string>
#include <string_view>

namespace tessorim::create_db {

// The rule for one line (without its ending): a line whose key before the
// first "=" is `server_id` (blanks around it ignored) becomes
// "server_id=<new_id>" and sets `replaced`; any other line is returned as is.
std::string replace_server_id_line(std::string_view line, std::string_view new_id, bool& replaced);

// The whole new settings text for `old_text` with the server ID `new_id`.
std::string rewrite_server_id_text(std::string_view old_text, std::string_view new_id);

}  // namespace tessorim::create_db
