/*
 * Parses template text into a tree of nodes and renders that tree against a JSON context. The
 * parser scans left to right, cutting the text into plain stretches and tags, while a stack of
 * open blocks tells where the next node goes. The renderer walks the tree recursively, appending
 * to one output string and keeping loop variables on a scope stack. Inside, an empty string means
 * success and any other text is the cause of failure, which `Template::parse` and
 * `Template::render` wrap into a TemplateError. Syntax errors thus appear at parsing, missing
 * variables only at rendering.
 */
#include "plugins/notifier/template_engine.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "core/texts/numbers.hpp"

namespace tessorim {

namespace {

using Node = Template::Node;

std::string_view trim_blanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The words are views into `s`, so they live no longer than its buffer. Input of blanks alone
// gives an empty list, which `statement` reports as an empty tag.
std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\r' || s[j] == '\n')) ++j;
    // With trailing blanks the second scan finds nothing, and this test keeps an empty word out.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  // The character functions are undefined for negative values, which a plain char can hold for
  // non-ASCII bytes, hence the cast.
  const auto c0 = static_cast<unsigned char>(s[0]);
  if (!(std::isalpha(c0) || c0 == '_')) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || u == '_';
  });
}

// A dotted name ("a", "item.member"), or none.
std::optional<std::vector<std::string>> parse_path(std::string_view s) {
  std::vector<std::string> path;
  for (;;) {
    const size_t dot = s.find('.');
    // On the last part `dot` is npos and `substr` takes the rest. Empty parts, as in "a..b" or
    // "a.", fail the identifier test.
    const std::string_view part = s.substr(0, dot);
    if (!is_identifier(part)) return std::nullopt;
    path.emplace_back(part);
    if (dot == std::string_view::npos) return path;
    s.remove_prefix(dot + 1);
  }
}

std::string path_text(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

std::string at_line(size_t line) { return "line " + std::to_string(line) + ": "; }

// Good for one `run` over one text. It holds only a view, so the text must stay alive until `run`
// returns; the nodes themselves own copies.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // The nodes of the whole text, or the cause of the failure.
  Result<std::vector<Node>, std::string> run() {
    std::vector<Node> top;
    // The bottom frame collects top-level nodes. It is never popped, because the closing tags
    // demand a non-null block, so `stack_.back()` is valid throughout.
    stack_.push_back(Frame{nullptr, &top});
    while (pos_ < text_.size()) {
      const size_t open = find_opener(pos_);
      if (open > pos_) add_text(text_.substr(pos_, open - pos_));
      // No opener was found, and the remaining text has just been added. Otherwise `tag` moves
      // `pos_` past its closer, so the loop always advances.
      if (open == text_.size()) break;
      if (auto err = tag(open); !err.empty()) return err;
    }
    if (stack_.size() > 1) {
      // With several blocks left open, the innermost one is reported, at the line of its opening
      // tag.
      const Node* block = stack_.back().block;
      return at_line(block->line) + "unclosed {% " + (block->kind == Node::Kind::If ? "if" : "for") + " %} block";
    }
    return top;
  }

 private:
  // The raw pointers stay valid because new nodes go only into the list of the top frame. While a
  // block is open, the vector that holds it does not grow and so cannot move it.
  struct Frame {
    Node* block;               // the if or for node being filled; nullptr at the top
    std::vector<Node>* into;   // where its nodes go now (body or else part)
    bool in_else = false;
  };

  size_t find_opener(size_t from) const {
    // Stopping one short of the end makes a lone "{" as last character plain text and guarantees
    // that `tag` can read the character after the opener.
    for (size_t i = from; i + 1 < text_.size(); ++i) {
      if (text_[i] == '{' && (text_[i + 1] == '{' || text_[i + 1] == '%' || text_[i + 1] == '#')) return i;
    }
    return text_.size();
  }

  size_t line_at(size_t offset) {
    // Lines are counted incrementally: offsets only grow.
    for (; line_pos_ < offset && line_pos_ < text_.size(); ++line_pos_)
      if (text_[line_pos_] == '\n') ++line_;
    // Newlines before `offset` are counted. In "a\nb{{x}}" the opener is at offset 3 with one
    // newline before it, so the result is 2.
    return line_;
  }

  void add_text(std::string_view t) {
    auto& into = *stack_.back().into;
    // A comment leaves no node, so the text on both sides of it is joined: "a{# x #}b" becomes one
    // node "ab".
    if (!into.empty() && into.back().kind == Node::Kind::Text) {
      into.back().text.append(t);
      return;
    }
    Node n;
    n.kind = Node::Kind::Text;
    n.text = std::string(t);
    into.push_back(std::move(n));
  }

  // One tag starting at `open`; an empty text on success.
  std::string tag(size_t open) {
    const char kind = text_[open + 1];
    const size_t line = line_at(open);
    const std::string_view closer = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
    // The search starts after the opener, so in "{%}" the percent sign cannot serve both ends. The
    // first closer wins, as quoting is unknown here.
    const size_t close = text_.find(closer, open + 2);
    if (close == std::string_view::npos) {
      return at_line(line) + (kind == '{' ? "unclosed {{ expression" : kind == '%' ? "unclosed {% tag" : "unclosed {# comment");
    }
    const std::string_view inner = text_.substr(open + 2, close - open - 2);
    pos_ = close + 2;
    if (kind == '#') return {};
    if (kind == '{') {
      auto path = parse_path(trim_blanks(inner));
      if (!path) return at_line(line) + "invalid expression {{" + std::string(inner) + "}}";
      Node n;
      n.kind = Node::Kind::Print;
      n.line = line;
      n.path = std::move(*path);
      stack_.back().into->push_back(std::move(n));
      return {};
    }
    return statement(words_of(inner), inner, line);
  }

  std::string statement(const std::vector<std::string_view>& w, std::string_view inner, size_t line) {
    const std::string shown = "{%" + std::string(inner) + "%}";
    if (w.empty()) return at_line(line) + "empty tag " + shown;
    const std::string_view word = w[0];
    if (word == "if" || word == "for") {
      // `path` stays empty for a wrong word count, a missing "in", a bad loop variable or a bad
      // name, so one check below covers them all.
      std::optional<std::vector<std::string>> path;
      std::string var;
      if (word == "if" && w.size() == 2) {
        path = parse_path(w[1]);
      } else if (word == "for" && w.size() == 4 && w[2] == "in" && is_identifier(w[1])) {
        var = std::string(w[1]);
        path = parse_path(w[3]);
      }
      if (!path) return at_line(line) + "invalid tag " + shown;
      // The stack includes the bottom frame, so its size is the number of open blocks plus one.
      // Exactly `kMaxTemplateNesting` blocks may be open at once; this also bounds the renderer's
      // recursion, which goes one call deeper per block.
      if (stack_.size() > kMaxTemplateNesting) return at_line(line) + "blocks nested too deep";
      Node n;
      n.kind = word == "if" ? Node::Kind::If : Node::Kind::For;
      n.line = line;
      n.path = std::move(*path);
      // For a loop node `text` holds the variable's name; for an if node it is empty.
      n.text = std::move(var);
      auto& into = *stack_.back().into;
      into.push_back(std::move(n));
      // Taken only after the push, since the push may move the vector's elements.
      Node* block = &into.back();
      stack_.push_back(Frame{block, &block->body});
      return {};
    }
    if (word != "else" && word != "endif" && word != "endfor") return at_line(line) + "unknown tag " + shown;
    if (w.size() != 1) return at_line(line) + "invalid tag " + shown;
    Frame& top = stack_.back();
    // Only the innermost block counts, so crossed blocks are refused: an "endif" while a "for"
    // inside the "if" is still open fails.
    const bool in_if = top.block != nullptr && top.block->kind == Node::Kind::If;
    const bool in_for = top.block != nullptr && top.block->kind == Node::Kind::For;
    if (word == "else") {
      // `in_else` refuses a second "else" in the same block, which would otherwise go on filling
      // the same list.
      if (!in_if || top.in_else) return at_line(line) + "{% else %} outside an if block";
      top.in_else = true;
      top.into = &top.block->otherwise;
      return {};
    }
    if (word == "endif") {
      if (!in_if) return at_line(line) + "{% endif %} without an open if block";
      stack_.pop_back();
      return {};
    }
    if (!in_for) return at_line(line) + "{% endfor %} without an open for block";
    stack_.pop_back();
    return {};
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t line_pos_ = 0;
  std::vector<Frame> stack_;
};

// Strings are judged by length alone, so "0" and "false" are true. Lists and objects are true when
// they have at least one member.
bool truthy(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return false;
    case nlohmann::json::value_t::boolean: return v.get<bool>();
    case nlohmann::json::value_t::number_integer: return v.get<int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case nlohmann::json::value_t::number_float: return v.get<double>() != 0.0;
    case nlohmann::json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return !v.empty();
    default: return true;
  }
}

// Refers to the context without copying it, and `scopes_` points at elements inside it, so the
// context must outlive the renderer and stay unchanged during `run`.
class Renderer {
 public:
  explicit Renderer(const nlohmann::json& context) : context_(context) {}

  // Appends the nodes' output; an empty text on success, else the cause.
  std::string run(const std::vector<Node>& nodes) {
    for (const Node& n : nodes) {
      switch (n.kind) {
        case Node::Kind::Text: out_ += n.text; break;
        case Node::Kind::Print: {
          std::string why;
          const nlohmann::json* v = resolve(n.path, why);
          if (v == nullptr) return at_line(n.line) + why;
          if (auto err = print(*v, n); !err.empty()) return err;
          break;
        }
        case Node::Kind::If: {
          std::string ignored;
          const nlohmann::json* v = resolve(n.path, ignored);
          // A missing name counts as false here, so a template can test for an optional value.
          // Printing it or looping over it is an error instead.
          const bool yes = v != nullptr && truthy(*v);
          if (auto err = run(yes ? n.body : n.otherwise); !err.empty()) return err;
          break;
        }
        case Node::Kind::For: {
          std::string why;
          const nlohmann::json* v = resolve(n.path, why);
          if (v == nullptr) return at_line(n.line) + why;
          if (!v->is_array()) return at_line(n.line) + "cannot loop over " + path_text(n.path) + ": it is not a list";
          for (const auto& item : *v) {
            // The scope lasts for one item and is popped before the error check, so `scopes_` is
            // balanced on every path. An empty list produces no output and no error.
            scopes_.emplace_back(n.text, &item);
            std::string err = run(n.body);
            scopes_.pop_back();
            if (!err.empty()) return err;
          }
          break;
        }
      }
    }
    return {};
  }

  // Moves the output away, so it is to be called once, after `run`.
  std::string take() { return std::move(out_); }

 private:
  // The value of a dotted name: loop variables first, innermost first,
  // then the context. nullptr with `why` set when it is not there.
  const nlohmann::json* resolve(const std::vector<std::string>& path, std::string& why) const {
    const nlohmann::json* v = nullptr;
    // Searching from the back lets an inner loop's variable hide an outer one or a context member
    // of the same name.
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->first == path[0]) {
        v = it->second;
        break;
      }
    }
    if (v == nullptr && context_.is_object()) {
      const auto found = context_.find(path[0]);
      if (found != context_.end()) v = &*found;
    }
    if (v == nullptr) {
      why = "variable " + path[0] + " not found in the context";
      return nullptr;
    }
    // Each further part needs an object to look in. For "user.name", "user" is found above and
    // "name" here; a list, string or null on the way is reported as not found. A loop variable
    // lacking the member fails too, without trying the context.
    for (size_t i = 1; i < path.size(); ++i) {
      const auto found = v->is_object() ? v->find(path[i]) : v->end();
      if (!v->is_object() || found == v->end()) {
        why = "variable " + path_text(path) + " not found in the context";
        return nullptr;
      }
      v = &*found;
    }
    return v;
  }

  std::string print(const nlohmann::json& v, const Node& n) {
    switch (v.type()) {
      case nlohmann::json::value_t::string: out_ += v.get_ref<const std::string&>(); return {};
      case nlohmann::json::value_t::number_integer: out_ += std::to_string(v.get<int64_t>()); return {};
      case nlohmann::json::value_t::number_unsigned: out_ += std::to_string(v.get<uint64_t>()); return {};
      case nlohmann::json::value_t::number_float: out_ += format_float_display(v.get<double>()); return {};
      case nlohmann::json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; return {};
      // A present null prints nothing, unlike a missing variable, which has already failed in
      // `resolve`.
      case nlohmann::json::value_t::null: return {};
      default:
        return at_line(n.line) + "cannot print " + path_text(n.path) + ": it is " +
               (v.is_array() ? "a list" : "an object");
    }
  }

  const nlohmann::json& context_;
  std::vector<std::pair<std::string, const nlohmann::json*>> scopes_;
  std::string out_;
};

}  // namespace

// The nodes own their strings, so `text` may go away after parsing. `name` is moved only on
// success because the error message needs it.
Result<Template, TemplateError> Template::parse(std::string name, std::string_view text) {
  Parser parser(text);
  auto nodes = parser.run();
  if (!nodes.ok()) return TemplateError{"failed to parse template '" + name + "'", {std::move(nodes).error()}};
  Template t;
  t.name_ = std::move(name);
  t.nodes_ = std::move(nodes).value();
  return t;
}

// Each call makes its own renderer and leaves the template unchanged, so one template can be
// rendered repeatedly. On failure the output built so far is dropped with the renderer.
Result<std::string, TemplateError> Template::render(const nlohmann::json& context) const {
  Renderer r(context);
  if (auto err = r.run(nodes_); !err.empty())
    return TemplateError{"failed to render template '" + name_ + "'", {std::move(err)}};
  return r.take();
}

}  // namespace tessorim
