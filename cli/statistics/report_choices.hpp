// The vocabularies of the report's choice options and their check.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessorim::statistics {

// The allowed words of --by-fault, --by-usage and --order-by, in the order
// the error message lists them.
std::span<const std::string_view> by_fault_choices();
std::span<const std::string_view> by_usage_choices();
std::span<const std::string_view> order_by_choices();

// None when the value, lower-cased, is one of `allowed`; else the message
// "\"<value>\" is an invalid <option>; must be one of: <a>, <b>, ..." with
// the value as given.
std::optional<std::string> validate_choice(std::string_view value, std::string_view option,
                                           std::span<const std::string_view> allowed);

// Unicode lower case of a UTF-8 text; bytes that are not valid UTF-8 stay
// as they are.
std::string lower_text(std::string_view text);

}  // namespace tessorim::statistics
