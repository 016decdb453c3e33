// The template language: what each construct renders, what it counts as
// false, and which texts and contexts it refuses.
#include <gtest/gtest.h>

#include <string>

#include "plugins/notifier/template_engine.hpp"
#include "plugins/notifier/template_values.hpp"

namespace tessorim {
namespace {

using nlohmann::json;

// Templates are tested in two steps: Template::parse takes a name and a text and refuses malformed
// ones, then render fills the result from a JSON context and refuses names it cannot print or loop
// over. This helper runs both, records a failure and returns a marker string if either step fails,
// so no absent value is read. The refusal tests call the steps themselves, since they need the
// error, whose chain starts with a message naming the template.
std::string render_ok(const std::string& text, const json& context) {
  auto t = Template::parse("t.txt", text);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : error_chain_text(t.error()));
  if (!t.ok()) return "<parse failed>";
  auto out = t->render(context);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : error_chain_text(out.error()));
  return out.ok() ? *out : "<render failed>";
}

TEST(TemplateEngine, EachConstructRendersAsWritten) {
  // The case expecting "about" joins two scopes: the loop prints a and b through its own N, then
  // the context's N gives "out". A null prints as nothing, whereas a missing name is an error.
  // Printed strings are neither escaped nor scanned again, so markup and a "{{ X }}" inside a
  // value come out unchanged, and text meant for HTML has to be escaped before it enters the
  // context.
  struct Case {
    const char* text;
    json context;
    const char* expected;
  } cases[] = {
      {"Hello {{ NAME }}!", {{"NAME", "Ann"}}, "Hello Ann!"},
      {"{{NAME}}|{{   NAME   }}", {{"NAME", "x"}}, "x|x"},
      {"{{ N }} {{ M }} {{ F }} {{ B }}", {{"N", 42}, {"M", -7}, {"F", 1.5}, {"B", true}}, "42 -7 1.5 true"},
      {"[{{ Z }}]", {{"Z", nullptr}}, "[]"},
      {"{{ d.domain }} {{ d.inner.x }}", {{"d", {{"domain", "a.com"}, {"inner", {{"x", 3}}}}}}, "a.com 3"},
      {"{% if A %}yes{% endif %}", {{"A", "x"}}, "yes"},
      {"{% if A %}yes{% else %}no{% endif %}", {{"A", ""}}, "no"},
      {"{% for d in L %}[{{ d.x }}]{% endfor %}", {{"L", json::array({{{"x", 1}}, {{"x", 2}}})}}, "[1][2]"},
      {"{% for d in L %}x{% endfor %}", {{"L", json::array()}}, ""},
      // A loop variable hides a context variable of the same name only
      // inside the loop.
      {"{% for N in L %}{{ N }}{% endfor %}{{ N }}", {{"N", "out"}, {"L", {"a", "b"}}}, "about"},
      {"{% for r in L %}{% for c in r %}{{ c }}{% endfor %};{% endfor %}", {{"L", {{1, 2}, {3}}}}, "12;3;"},
      {"{% for d in L %}{% if d.cpuf %}{{ d.domain }}={{ d.cpuf }} {% endif %}{% endfor %}",
       {{"L", json::array({{{"domain", "a"}, {"cpuf", 3}}, {{"domain", "b"}}})}}, "a=3 "},
      {"a{# a comment #}b{#\nspanning\nlines #}c", json::object(), "abc"},
      // Text outside tags, braces that open no tag included, is copied.
      {"{ x } }} %} #} {x}\n\t<p>&amp;</p>", json::object(), "{ x } }} %} #} {x}\n\t<p>&amp;</p>"},
      {"", json::object(), ""},
      {"{{ S }}", {{"S", "<b>&\"'/</b> {{ X }}"}}, "<b>&\"'/</b> {{ X }}"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_ok(c.text, c.context), c.expected) << c.text;
}

TEST(TemplateEngine, FalseValuesAndMissingNamesTakeTheElseBranch) {
  // Empty strings, lists and objects, null, false and both kinds of zero count as false.
  const json falsy[] = {"", json::array(), json::object(), false, nullptr, 0, 0.0};
  for (const auto& v : falsy)
    EXPECT_EQ(render_ok("{% if V %}T{% else %}F{% endif %}", {{"V", v}}), "F") << v.dump();
  // Only emptiness makes a string or list false, not its content: "0", a single blank and a list
  // holding just 0 are all true. Numbers are true when they are not zero, negative ones included.
  const json truthy[] = {"0", " ", json::array({0}), json::object({{"a", 0}}), true, 1, -1, 0.5};
  for (const auto& v : truthy)
    EXPECT_EQ(render_ok("{% if V %}T{% else %}F{% endif %}", {{"V", v}}), "T") << v.dump();
  // A condition may use a name that does not exist, where printing it would fail. This holds for a
  // whole missing name, a missing member and a member asked of a string.
  EXPECT_EQ(render_ok("{% if NOPE %}T{% else %}F{% endif %}", json::object()), "F");
  EXPECT_EQ(render_ok("{% if d.nope %}T{% else %}F{% endif %}", {{"d", {{"x", 1}}}}), "F");
  EXPECT_EQ(render_ok("{% if s.x %}T{% else %}F{% endif %}", {{"s", "text"}}), "F");
}

TEST(TemplateEngine, MalformedTextsDoNotParse) {
  struct Case {
    const char* text;
    const char* cause;
  } cases[] = {
      {"a\nb\n{% if A %}x", "line 3: unclosed {% if %} block"},
      {"{% for x in L %}x", "line 1: unclosed {% for %} block"},
      {"{{ A", "line 1: unclosed {{ expression"},
      {"x {% if A", "line 1: unclosed {% tag"},
      {"{# note", "line 1: unclosed {# comment"},
      {"{% include \"other.txt\" %}", "line 1: unknown tag {% include \"other.txt\" %}"},
      {"{% extends \"base\" %}", "line 1: unknown tag {% extends \"base\" %}"},
      {"{% elif A %}", "line 1: unknown tag {% elif A %}"},
      {"{% %}", "line 1: empty tag {% %}"},
      {"{% endif %}", "line 1: {% endif %} without an open if block"},
      {"{% for x in L %}{% endif %}", "line 1: {% endif %} without an open if block"},
      {"{% if A %}{% endfor %}", "line 1: {% endfor %} without an open for block"},
      {"{% else %}", "line 1: {% else %} outside an if block"},
      {"{% if A %}{% else %}{% else %}{% endif %}", "line 1: {% else %} outside an if block"},
      {"{{ A B }}", "line 1: invalid expression {{ A B }}"},
      {"{{ A | upper }}", "line 1: invalid expression {{ A | upper }}"},
      {"{{ }}", "line 1: invalid expression {{ }}"},
      {"{{ a..b }}", "line 1: invalid expression {{ a..b }}"},
      {"{{ 1x }}", "line 1: invalid expression {{ 1x }}"},
      {"{% if A B %}{% endif %}", "line 1: invalid tag {% if A B %}"},
      {"{% for x L %}{% endfor %}", "line 1: invalid tag {% for x L %}"},
      {"{% endif extra %}", "line 1: invalid tag {% endif extra %}"},
  };
  for (const auto& c : cases) {
    auto t = Template::parse("bad.txt", c.text);
    // A text that parsed has no error to read, so the test stops here instead of going on to
    // t.error().
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(error_chain_text(t.error()), std::string("failed to parse template 'bad.txt': ") + c.cause) << c.text;
  }
}

TEST(TemplateEngine, NestingIsBounded) {
  // ok opens exactly kMaxTemplateNesting blocks and closes them all, which is the deepest text
  // accepted.
  std::string ok, deep;
  for (size_t i = 0; i < kMaxTemplateNesting; ++i) ok += "{% if A %}";
  for (size_t i = 0; i < kMaxTemplateNesting; ++i) ok += "{% endif %}";
  EXPECT_EQ(render_ok(ok, {{"A", true}}), "");
  // The <= opens one block more than the limit. None is closed, so the expected message also shows
  // that the depth is checked while blocks are being opened, before the missing endif tags are
  // noticed.
  for (size_t i = 0; i <= kMaxTemplateNesting; ++i) deep += "{% if A %}";
  auto t = Template::parse("deep.txt", deep);
  ASSERT_FALSE(t.ok());
  // Only the first cause is compared, without the outer message that names the template. If the
  // list were empty, at() would throw and fail the test instead of reading out of range.
  EXPECT_EQ(t.error().causes.at(0), "line 1: blocks nested too deep");
}

// These texts are well formed, so the fault depends on the context alone. Lists and objects have
// no printed form, and a string cannot be looped over character by character.
TEST(TemplateEngine, PrintingOrLoopingOverWhatIsNotThereFails) {
  struct Case {
    const char* text;
    json context;
    const char* cause;
  } cases[] = {
      {"x\n{{ MISSING }}", json::object(), "line 2: variable MISSING not found in the context"},
      {"{{ d.nope }}", {{"d", {{"x", 1}}}}, "line 1: variable d.nope not found in the context"},
      {"{{ s.x }}", {{"s", "text"}}, "line 1: variable s.x not found in the context"},
      {"{{ L }}", {{"L", {1, 2}}}, "line 1: cannot print L: it is a list"},
      {"{{ O }}", {{"O", {{"a", 1}}}}, "line 1: cannot print O: it is an object"},
      {"{% for x in S %}{% endfor %}", {{"S", "abc"}}, "line 1: cannot loop over S: it is not a list"},
      {"{% for x in NOPE %}{% endfor %}", json::object(), "line 1: variable NOPE not found in the context"},
      // Only the branch taken is rendered, so its names are the ones that count.
      {"{% if A %}{{ B }}{% endif %}", {{"A", 1}}, "line 1: variable B not found in the context"},
  };
  for (const auto& c : cases) {
    auto t = Template::parse("r.txt", c.text);
    // Parsing has to succeed first; otherwise a syntax error could pass for the render error under
    // test.
    ASSERT_TRUE(t.ok()) << c.text;
    auto out = t->render(c.context);
    ASSERT_FALSE(out.ok()) << c.text;
    EXPECT_EQ(error_chain_text(out.error()), std::string("failed to render template 'r.txt': ") + c.cause) << c.text;
  }
  // The same template as the last case, now without A: the if is false, B is never looked up, and
  // the result is empty instead of an error.
  EXPECT_EQ(render_ok("{% if A %}{{ B }}{% endif %}", json::object()), "");
}

}  // namespace
}  // namespace tessorim
