// The quoted debug forms of text and JSON values the log and error
// texts show.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessorim {

// Text in double quotes with the escapes of a debug form: \" \\ \n \r
// \t \0, other control bytes as \u{hex}.
std::string quote_debug(std::string_view text);

// A JSON value's diagnostic form, naming each value's type:
// Object {"status": String("error")}, Array [Number(1), Null], Bool(true).
std::string json_value_debug(const nlohmann::json& value);

}  // namespace tessorim
