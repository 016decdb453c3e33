// Template lookup on a simulated host: when the administrator's templates
// are trusted, the locale fallback, HTML escaping, the defines file, and
// the installed templates rendering with their notification's variables.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/json/json_reader.hpp"
#include "plugins/notifier/template_lookup.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LogCapture;

// These are paths as the notifier names them. The tests place the files under the temporary root
// through host(), while the log fields checked below still show the path without that root.
constexpr const char* kCustom = "/etc/kx.emails.d";
constexpr const char* kInstalled = "/usr/share/zel/emails";

// The number only has to differ from 0, because the rule under test is ownership by root. The
// fallback serves hosts whose user database has no such entry.
uid_t nobody_uid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw != nullptr ? pw->pw_uid : 65534;
}

// Gives each test its own directory tree and points TESSORIM_ROOT at it. host() and put() are
// public because the spoil functions in the case table receive the fixture as a TemplateLookupTest
// reference, through which protected members cannot be reached from the derived test class.
class TemplateLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Files made by put() belong to the user running the test, so they are root-owned only when
    // root runs it, and chown to another user needs root as well. The skip leaves root_ empty,
    // which TearDown has to allow for.
    if (::geteuid() != 0) GTEST_SKIP() << "the trust rules need root-owned fixtures";
    root_ = fs::temp_directory_path() / ("tessorim-templates-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process id and test name keep parallel runs apart, but a process id can come round again, so
    // a tree left by a run that died is cleared first.
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("TESSORIM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TESSORIM_ROOT");
    // TearDown also runs after a skipped SetUp, when root_ was not yet assigned.
    if (!root_.empty()) fs::remove_all(root_);
  }

 public:
  // relative_path() drops the leading slash. Joining an absolute path with operator/ would discard
  // root_, so "/etc/shadow" would name the real file and not the one in the simulated tree.
  fs::path host(const std::string& logical) const { return root_ / fs::path(logical).relative_path(); }

  // Writes a file (and its folders, mode 755) under the simulated root.
  fs::path put(const std::string& logical, const std::string& text, mode_t mode = 0644) {
    const fs::path p = host(logical);
    fs::create_directories(p.parent_path());
    // create_directories is subject to the umask, so each folder from the file's parent up to, but
    // not including, root_ gets its mode explicitly. This also resets a folder whose mode a test
    // changed earlier, so a folder must be spoiled after the last put() below it.
    for (fs::path d = p.parent_path(); d != root_; d = d.parent_path()) ::chmod(d.c_str(), 0755);
    // The stream is a temporary that closes at the end of this statement, so the whole text is
    // written before the mode changes and before a lookup reads it.
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }

 protected:
  fs::path root_;
};

TEST_F(TemplateLookupTest, TrustedCustomTemplateWinsOverTheInstalledOne) {
  put(std::string(kCustom) + "/de_DE/user_notify.txt", "custom {{ DOMAIN }}");
  put(std::string(kInstalled) + "/de_DE/user_notify.txt", "installed {{ DOMAIN }}");
  LogCapture logs;
  EXPECT_EQ(lookup_template_body("de_DE", "user_notify.txt", {{"DOMAIN", "a.com"}}), "custom a.com");
  EXPECT_TRUE(logs.records().empty());
}

// Each case spoils the administrator's tree in one way; the installed
// template is rendered instead and the warning (if any) names the spot.
TEST_F(TemplateLookupTest, RefusedCustomTemplatesFallBackToTheInstalledOnes) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture. They get the fixture and the host
    // path of the custom file, and reach the folders above it with parent_path().
    void (*spoil)(TemplateLookupTest&, const fs::path& custom_file);
    const char* warning;  // "" for a silent refusal
    const char* path;
    const char* field;  // the warning's second field
    // A string object and not a pointer because the uid of nobody is known only at run time. Modes
    // are octal and include the file type: 100664 is a regular file (100000) with 0664, and 40777
    // is a folder (40000) with 0777.
    std::string value;
  };
  const std::string file = std::string(kCustom) + "/de_DE/user_notify.txt";
  const Case cases[] = {
      {"file group-writable", [](TemplateLookupTest&, const fs::path& f) { ::chmod(f.c_str(), 0664); },
       "StatsNotifier: custom template path is group/world-writable, skipping", "/etc/kx.emails.d/de_DE/user_notify.txt",
       "mode", "100664"},
      {"file world-writable", [](TemplateLookupTest&, const fs::path& f) { ::chmod(f.c_str(), 0646); },
       "StatsNotifier: custom template path is group/world-writable, skipping", "/etc/kx.emails.d/de_DE/user_notify.txt",
       "mode", "100646"},
      {"file owned by nobody", [](TemplateLookupTest&, const fs::path& f) { ::chown(f.c_str(), nobody_uid(), 0); },
       "StatsNotifier: custom template path not owned by root, skipping", "/etc/kx.emails.d/de_DE/user_notify.txt",
       "uid", std::to_string(nobody_uid())},
      {"locale folder owned by nobody",
       [](TemplateLookupTest&, const fs::path& f) { ::chown(f.parent_path().c_str(), nobody_uid(), 0); },
       "StatsNotifier: custom template path not owned by root, skipping", "/etc/kx.emails.d/de_DE", "uid",
       std::to_string(nobody_uid())},
      {"locale folder writable", [](TemplateLookupTest&, const fs::path& f) { ::chmod(f.parent_path().c_str(), 0777); },
       "StatsNotifier: custom template path is group/world-writable, skipping", "/etc/kx.emails.d/de_DE", "mode",
       "40777"},
      {"custom folder owned by nobody",
       [](TemplateLookupTest&, const fs::path& f) { ::chown(f.parent_path().parent_path().c_str(), nobody_uid(), 0); },
       "StatsNotifier: custom template path not owned by root, skipping", "/etc/kx.emails.d", "uid",
       std::to_string(nobody_uid())},
      {"custom folder group-writable",
       [](TemplateLookupTest&, const fs::path& f) { ::chmod(f.parent_path().parent_path().c_str(), 0775); },
       "StatsNotifier: custom template path is group/world-writable, skipping", "/etc/kx.emails.d", "mode", "40775"},
      {"file is a link to a root-only file",
       [](TemplateLookupTest& t, const fs::path& f) {
         // The link's target is owned by root and not writable by others, and the test, running as
         // root, could read it. Only refusing the link itself keeps its text out of the body.
         const fs::path secret = t.put("/etc/shadow", "root:SECRET-HASH:19000::::::\n", 0600);
         fs::remove(f);
         fs::create_symlink(secret, f);
       },
       "", "", "", ""},
      {"locale folder is a link",
       [](TemplateLookupTest& t, const fs::path& f) {
         // The folder behind the link is root-owned with mode 755 and holds a file of the right
         // name, so the fallback can come only from the folder being a link.
         const fs::path elsewhere = t.put("/etc/private/user_notify.txt", "SECRET {{ DOMAIN }}", 0600);
         fs::remove_all(f.parent_path());
         fs::create_directory_symlink(elsewhere.parent_path(), f.parent_path());
       },
       "", "", "", ""},
      {"custom folder is a link",
       [](TemplateLookupTest& t, const fs::path& f) {
         // The target tree meets the ownership and mode rules throughout, which leaves the link at
         // the top folder as the one reason to refuse it.
         t.put("/etc/other/de_DE/user_notify.txt", "SECRET {{ DOMAIN }}");
         fs::remove_all(f.parent_path().parent_path());
         fs::create_directory_symlink(t.host("/etc/other"), f.parent_path().parent_path());
       },
       "", "", "", ""},
      {"file is a fifo",
       [](TemplateLookupTest&, const fs::path& f) {
         // mkfifo fails on an existing name, so the regular file goes first. Nobody writes to the
         // fifo, and a plain blocking open for reading would wait forever, so this case also shows
         // that the lookup does not hang.
         fs::remove(f);
         ::mkfifo(f.c_str(), 0644);
       },
       "", "", "", ""},
      {"file is a folder",
       [](TemplateLookupTest&, const fs::path& f) {
         // The folder takes the template's own name, so the path exists and can be opened but has
         // no text to read.
         fs::remove(f);
         fs::create_directory(f);
       },
       "", "", "", ""},
      {"file is not UTF-8", [](TemplateLookupTest&, const fs::path& f) { std::ofstream(f) << "SECRET \xff\xfe"; }, "",
       "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an empty tree undoes the links, owners and modes of the previous case. put()
    // then creates root_ again along with the folders below it.
    fs::remove_all(root_);
    const fs::path custom = put(file, "SECRET {{ DOMAIN }}");
    put(std::string(kInstalled) + "/de_DE/user_notify.txt", "installed {{ DOMAIN }}");
    // Spoiling comes after both files are in place and before the log capture starts, so the
    // capture covers just the lookup.
    c.spoil(*this, custom);
    LogCapture logs;
    // The expected body is the same for every case. Text from the refused file, or from a link's
    // target, would differ from it and fail here.
    EXPECT_EQ(lookup_template_body("de_DE", "user_notify.txt", {{"DOMAIN", "a.com"}}), "installed a.com");
    const auto warnings = logs.records();
    if (c.warning[0] == '\0') {
      // The streamed message is evaluated only when the check fails, and then there is a record,
      // so front() is not called on an empty list.
      EXPECT_TRUE(warnings.empty()) << warnings.front().message;
      continue;
    }
    // One warning even when the spoiled folder has further components below it. The check is fatal
    // because the following lines index the first record.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, LogLevel::Warn);
    EXPECT_EQ(warnings[0].target, "tessorim_plugins::notifiers");
    EXPECT_EQ(warnings[0].message, c.warning);
    // The path is logged in quotes and the mode or uid without them, so the two comparisons differ
    // in form.
    EXPECT_EQ(LogCapture::field(warnings[0], "path"), std::string("\"") + c.path + "\"");
    EXPECT_EQ(LogCapture::field(warnings[0], c.field), c.value);
  }
}

// For de_DE the custom file is refused for its mode 0664 and no installed de_DE file exists, so
// the installed en_US one is rendered. fr_FR has no folder in either tree and ends at the same
// file. A name found in no locale gives nullopt and not an empty body.
TEST_F(TemplateLookupTest, InstalledLocaleFallsBackToEnUs) {
  put(std::string(kCustom) + "/de_DE/user_notify.txt", "custom", 0664);
  put(std::string(kInstalled) + "/en_US/user_notify.txt", "english {{ DOMAIN }}");
  LogCapture logs;
  EXPECT_EQ(lookup_template_body("de_DE", "user_notify.txt", {{"DOMAIN", "a.com"}}), "english a.com");
  ASSERT_NE(logs.find("StatsNotifier: custom template path is group/world-writable, skipping"), nullptr);
  EXPECT_EQ(lookup_template_body("fr_FR", "user_notify.txt", {{"DOMAIN", "b.com"}}), "english b.com");
  EXPECT_EQ(lookup_template_body("fr_FR", "admin_notify.txt", {{"DOMAIN", "b.com"}}), std::nullopt);
}

TEST_F(TemplateLookupTest, CustomTemplatesThatFailAreLoggedAndPassedOver) {
  struct Case {
    const char* text;
    const char* message;
    const char* error;
  } cases[] = {
      {"{% if DOMAIN %}never closed", "StatsNotifier: failed to parse template",
       "failed to parse template 'user_notify.txt': line 1: unclosed {% if %} block"},
      {"{{ NOT_SUPPLIED }}", "StatsNotifier: failed to render template",
       "failed to render template 'user_notify.txt': line 1: variable NOT_SUPPLIED not found in the context"},
  };
  // The tree is not cleared between cases, since put() truncates and rewrites both files.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put(std::string(kCustom) + "/en_US/user_notify.txt", c.text);
    put(std::string(kInstalled) + "/en_US/user_notify.txt", "installed {{ DOMAIN }}");
    LogCapture logs;
    EXPECT_EQ(lookup_template_body("en_US", "user_notify.txt", {{"DOMAIN", "a.com"}}), "installed a.com");
    // Other records are tolerated here, unlike in the refusal test. The one looked for must name
    // the custom folder and say why it failed: an unclosed block is found when parsing, while an
    // unknown variable is an error at rendering and not an empty string.
    const auto r = logs.find(c.message);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->level, LogLevel::Warn);
    EXPECT_EQ(LogCapture::field(*r, "template"), "\"user_notify.txt\"");
    EXPECT_EQ(LogCapture::field(*r, "dir"), "\"/etc/kx.emails.d\"");
    EXPECT_EQ(LogCapture::field(*r, "error"), c.error);
  }
}

// The .html and .txt files hold the same text, so the different results come from the extension
// alone. In HTML, "a&b" becomes "a&amp;b" and the domain inside the list is escaped too, but
// STATS_HTML is already markup: escaping it would show the tags as text and turn "a&amp;b" into
// "a&amp;amp;b".
TEST_F(TemplateLookupTest, HtmlTemplatesSeeEscapedValuesButTheHtmlTable) {
  const std::string body = "{{ DOMAIN }}|{{ STATS_HTML }}|{% for d in domain_faults %}{{ d.domain }}{% endfor %}";
  put(std::string(kInstalled) + "/en_US/user_notify.html", body);
  put(std::string(kInstalled) + "/en_US/user_notify.txt", body);
  const json context = {{"DOMAIN", "a&b"},
                        {"STATS_HTML", "<table><tr><td>a&amp;b</td></tr></table>"},
                        {"domain_faults", json::array({{{"domain", "<x>"}}})}};
  EXPECT_EQ(lookup_template_body("en_US", "user_notify.html", context),
            "a&amp;b|<table><tr><td>a&amp;b</td></tr></table>|&lt;x&gt;");
  EXPECT_EQ(lookup_template_body("en_US", "user_notify.txt", context),
            "a&b|<table><tr><td>a&amp;b</td></tr></table>|<x>");
}

TEST_F(TemplateLookupTest, RenderTemplateReturnsTheTextUntrimmed) {
  put(std::string(kInstalled) + "/en_US/x.txt", "\n  {{ A }}  \n\n");
  EXPECT_EQ(render_template(kInstalled, "en_US", "x.txt", {{"A", "v"}}, false), "\n  v  \n\n");
  // A locale or name that is not one path component reaches no file.
  put(std::string(kInstalled) + "/x.txt", "outside");
  // Joined naively, this would lead to the x.txt written just above, which exists, so nullopt here
  // means the locale was refused and not that the file was missing.
  EXPECT_EQ(render_template(kInstalled + std::string("/en_US"), "..", "x.txt", json::object(), false), std::nullopt);
}

TEST_F(TemplateLookupTest, LocaleDefinesGiveStringVariablesAndTheSubject) {
  // Only string values become defines, and the last of a repeated key decides: TWICE ends as
  // "second", while GONE disappears because its later value is a number. COUNT is dropped without
  // a log record.
  put(std::string(kInstalled) + "/en_US/locale_defines.json",
      R"( {"NOTIFY_FROM_SUBJECT": "Custom subject", "FOOTER": "bye", "COUNT": 3, "TONAME": "define",
           "TWICE": "first", "TWICE": "second", "GONE": "text", "GONE": 1} )");
  LogCapture logs;
  const LocaleDefines defines = read_locale_defines(std::string(kInstalled) + "/en_US");
  EXPECT_EQ(defines, (LocaleDefines{{"NOTIFY_FROM_SUBJECT", "Custom subject"},
                                    {"FOOTER", "bye"},
                                    {"TONAME", "define"},
                                    {"TWICE", "second"}}));
  EXPECT_EQ(notification_subject(defines, "Built-in"), "Custom subject");
  TemplateContext context = template_context_from_defines(defines);
  context["TONAME"] = "Admin";  // the notification's own variables come after the defines
  EXPECT_EQ(context.at("TONAME"), "Admin");
  EXPECT_EQ(context.at("FOOTER"), "bye");
  EXPECT_FALSE(context.contains("COUNT"));
  EXPECT_TRUE(logs.records().empty());

  // A subject that is present but empty is used as it is; only a missing key selects the built-in
  // one.
  EXPECT_EQ(notification_subject({{"NOTIFY_FROM_SUBJECT", ""}}, "Built-in"), "");
  EXPECT_EQ(notification_subject({{"OTHER", "x"}}, "Built-in"), "Built-in");
  // The number 5 is dropped on reading, so the key counts as missing and the built-in subject
  // applies.
  put(std::string(kInstalled) + "/de_DE/locale_defines.json", R"({"NOTIFY_FROM_SUBJECT": 5})");
  EXPECT_EQ(notification_subject(read_locale_defines(std::string(kInstalled) + "/de_DE"), "Built-in"), "Built-in");
}

// A missing file is normal and logged at Debug; a damaged one is a warning. Valid JSON that is not
// an object, text after the object, a cut-off object and an empty file share the parse message,
// while bytes that are not UTF-8 fail earlier, with the read message.
TEST_F(TemplateLookupTest, BadDefinesFilesGiveNoDefinesAndOneMessage) {
  struct Case {
    const char* text;  // nullptr: no file
    LogLevel level;
    const char* message;
  } cases[] = {
      {nullptr, LogLevel::Debug, "No email localization file; using built-in defaults"},
      {"[\"NOTIFY_FROM_SUBJECT\"]", LogLevel::Warn, "Can't read/parse email localization file"},
      {"\"text\"", LogLevel::Warn, "Can't read/parse email localization file"},
      {"{\"A\": \"x\"} {}", LogLevel::Warn, "Can't read/parse email localization file"},
      {"{\"A\": \"x\"", LogLevel::Warn, "Can't read/parse email localization file"},
      {"", LogLevel::Warn, "Can't read/parse email localization file"},
      {"{\"A\": \"\xff\"}", LogLevel::Warn, "Can't read email localization file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(no file)");
    fs::remove_all(root_);
    // The locale folder is made for the nullptr case too, so that there only the file is absent.
    fs::create_directories(host(std::string(kInstalled) + "/en_US"));
    if (c.text != nullptr) put(std::string(kInstalled) + "/en_US/locale_defines.json", c.text);
    LogCapture logs;
    EXPECT_TRUE(read_locale_defines(std::string(kInstalled) + "/en_US").empty());
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].message, c.message);
    EXPECT_EQ(LogCapture::field(records[0], "path"), "\"/usr/share/zel/emails/en_US/locale_defines.json\"");
    if (c.level == LogLevel::Warn) {
      EXPECT_NE(LogCapture::field(records[0], "error"), "");
    }
  }
}

// The shipped templates, read from the source tree, render with the
// variables their notification supplies and nothing else.
TEST(InstalledTemplates, EachRendersWithItsNotificationsVariablesAlone) {
  ::unsetenv("TESSORIM_ROOT");
  const std::string base = std::string(std::getenv("TESSORIM_SOURCE_DIR")) + "/data/emails";
  const LocaleDefines defines = read_locale_defines(base + "/en_US");
  // A failed read also gives an empty map, which would make the passes with defines below repeat
  // the ones without.
  ASSERT_FALSE(defines.empty());
  EXPECT_EQ(defines.count("NOTIFY_FROM_SUBJECT"), 0u) << "a shipped subject would replace every built-in one";

  // Values mirror what the notification code produces: a count of zero is an empty string, and
  // lVMem and lPMem are 1024 times lvmem and lpmem (1024 gives 1048576, 512 gives 524288). Empty
  // variables must still be listed, since a missing one can fail the render.
  const json fault_vars = {{"cpuf", "3"},   {"vmemf", ""},    {"pmemf", "2"},      {"epf", ""},       {"nprocf", ""},
                           {"iof", "1"},    {"iopsf", ""},    {"lcpu", "100"},     {"lvmem", "1024"}, {"lpmem", "512"},
                           {"lep", "20"},   {"lnproc", "100"}, {"lio", "1024"},    {"liops", "1024"}, {"aCPU", "50"},
                           {"aVMem", "1"},  {"aPMem", "2"},   {"aIO", "3"},        {"lCPU", "100"},   {"lVMem", "1048576"},
                           {"lPMem", "524288"}, {"lIO", "1024"}};
  // Each set must stay limited to what its notification supplies. An extra variable added here
  // would hide a template that uses one it will not get.
  json admin = {{"TONAME", "Admin"}, {"PERIOD", "12 hour(s)"}, {"HOSTNAME", "host1"}, {"STATS", "UID"},
                {"STATS_HTML", "<table></table>"}};
  json reseller_faults = {{"TONAME", "Reseller"}, {"LOGIN", "res1"}, {"RESELLER_USERNAME", "res1"},
                          {"PERIOD", "1 hour(s)"}, {"HOSTNAME", "host1"}};
  reseller_faults.update(fault_vars);
  json reseller = {{"TONAME", "res1"}, {"RESELLER_USERNAME", "res1"}, {"PERIOD", "1 day(s)"}, {"STATS", "UID"},
                   {"STATS_HTML", "<table></table>"}};
  json user = {{"TONAME", "Ann"}, {"DOMAIN", "a.com"}, {"PERIOD", "1 day(s)"}, {"HOSTNAME", "host1"},
               {"LOGIN_URL", "https://a.com:2083"}};
  user.update(fault_vars);
  // The second domain has no cpuf, and neither has the other fault counts, so the template must
  // cope with a domain entry that lacks them.
  user["domain_faults"] = json::array({{{"domain", "shop.a.com"}, {"cpuf", 4}, {"lcpu", 100}, {"lvmem", 1},
                                        {"lpmem", 2}, {"lep", 3}, {"lnproc", 4}, {"lio", 5}, {"liops", 6}},
                                       {{"domain", "blog.a.com"}, {"lcpu", 100}, {"lvmem", 1}, {"lpmem", 2},
                                        {"lep", 3}, {"lnproc", 4}, {"lio", 5}, {"liops", 6}}});
  struct Case {
    const char* stem;
    const json* vars;
    const char* marker;  // a value the body must show
  } cases[] = {{"admin_notify", &admin, "host1"},
               {"reseller_faults_notify", &reseller_faults, "res1"},
               {"reseller_notify", &reseller, "res1"},
               {"user_notify", &user, "shop.a.com"}};
  for (const auto& [stem, vars, marker] : cases) {
    for (const char* ext : {".txt", ".html"}) {
      const std::string name = std::string(stem) + ext;
      SCOPED_TRACE(name);
      LogCapture logs;
      // Without the defines (a locale that has none) and with them.
      for (const bool with_defines : {false, true}) {
        TemplateContext context = with_defines ? template_context_from_defines(defines) : json::object();
        // The notification's variables are merged last and replace defines of the same name.
        context.update(*vars);
        auto body = render_template(base, "en_US", name, context, false);
        ASSERT_TRUE(body.has_value());
        EXPECT_NE(body->find(marker), std::string::npos);
        // The text is required only with the defines. Without them the render must still succeed
        // and show the marker, but it may lack this line.
        if (with_defines) {
          EXPECT_NE(body->find("Tessorim resource monitor"), std::string::npos);
        }
      }
      // One capture spans both passes, so a warning from either fails the check. The message is
      // built only on failure, when a record exists.
      EXPECT_TRUE(logs.records().empty()) << logs.records().front().message << " "
                                          << LogCapture::field(logs.records().front(), "error");
    }
  }
}

}  // namespace
}  // namespace tessorim
