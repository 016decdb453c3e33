// The template language of the notification e-mails: text with
// "{{ name }}" and "{{ item.member }}" expressions, "{% if name %}",
// "{% else %}", "{% endif %}", "{% for item in list %}", "{% endfor %}"
// and "{# comment #}". Nothing is escaped and nothing is included.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tessorim {

// A failure to parse or render: the outer message, then its causes.
struct TemplateError {
  std::string message;
  std::vector<std::string> causes;
};

// One parsed template. Rendering reads the variables of a JSON object.
// Truth in an if-test: "", [], {}, false, null and 0 are false, and so is
// a name the context lacks; printing it, or looping over it, is an error.
class Template {
 public:
  // Parses the text of the template called `name`. Fails on an unclosed
  // tag or block, an unknown tag, a misplaced else/endif/endfor, an
  // expression that is not a dotted name, or blocks nested too deep.
  static Result<Template, TemplateError> parse(std::string name, std::string_view text);

  // The text with every tag replaced. Fails when a printed or looped-over
  // name is missing, a list or object is printed, or a loop is given
  // something other than a list.
  Result<std::string, TemplateError> render(const nlohmann::json& context) const;

  const std::string& name() const { return name_; }

  struct Node;

 private:
  Template() = default;
  std::string name_;
  std::vector<Node> nodes_;
};

// How deep if and for blocks may nest.
inline constexpr size_t kMaxTemplateNesting = 64;

struct Template::Node {
  enum class Kind { Text, Print, If, For };
  Kind kind = Kind::Text;
  size_t line = 1;
  std::string text;               // Text: the literal; For: the loop variable
  std::vector<std::string> path;  // Print, If, For: the dotted name
  std::vector<Node> body;         // If: the true part; For: the repeated part
  std::vector<Node> otherwise;    // If: the else part
};

}  // namespace tessorim
