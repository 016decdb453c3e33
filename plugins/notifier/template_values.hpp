// The small operations that turn fault rows, durations and names into the
// variables of a notification template, and the address of a user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/engine/text_row.hpp"
#include "plugins/notifier/template_engine.hpp"

namespace tessorim {

class PanelApi;

// The variables one rendering sees: a JSON object from name to value.
using TemplateContext = nlohmann::json;

// The value with every string in it HTML-escaped (& < > " ' /); lists and
// object member values are escaped in turn, member names, numbers,
// booleans and null are kept.
nlohmann::json html_escape_value(const nlohmann::json& value);

// "<n> day(s)", "<n> hour(s)", "<n> minute(s)" for whole multiples of the
// unit, else "<n> second(s)".
std::string format_duration(int64_t seconds);

// Sets `name` in the context to the value trimmed of blanks, or to the
// empty text when that is empty or exactly "0".
void fault_count_text(TemplateContext& context, std::string_view name, std::string_view value);

// The template form of a fault row: its columns, "aVMem", "aPMem",
// "lVMem" and "lPMem" multiplied by 1024 when they read as integers, then
// a copy of every column under its lower-case name with the value as given.
TextRow template_fault_row(const TextRow& row);

// The text with only ASCII letters, digits, "-", "." and "_" kept.
std::string subject_safe_name(std::string_view text);

// The e-mail address the control panel holds for a system user, or the
// empty text when the user or the panel's answer cannot be had.
std::string lookup_user_email(PanelApi& panel, std::string_view username);

// The error's message, then ": " and each cause in turn.
std::string error_chain_text(const TemplateError& error);

}  // namespace tessorim
