/*
 * Turns template files and a locale's JSON defines into the bodies and subjects of notifications.
 * A body is sought first in the administrator's folder, where each step is opened relative to the
 * one before and checked for owner and mode, then in the installed folder, which is read by plain
 * path. Inside either folder the requested locale comes before en_US, and a candidate that fails
 * to read, parse or render gives way to the next. No state is kept between calls, so a changed
 * template takes effect at the next lookup.
 */
#include "plugins/notifier/template_lookup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/host_paths.hpp"
#include "core/json/json_reader.hpp"
#include "core/log.hpp"
#include "core/text_file.hpp"
#include "plugins/helpers/child_process.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kParseFailed = "StatsNotifier: failed to parse template";
constexpr std::string_view kRenderFailed = "StatsNotifier: failed to render template";
constexpr std::string_view kNotRootOwned = "StatsNotifier: custom template path not owned by root, skipping";
constexpr std::string_view kWritable = "StatsNotifier: custom template path is group/world-writable, skipping";

// Adds a slash only where one is lacking: "/a" and "/a/" with "b" both give "/a/b". An empty first
// part gives "/b", an absolute path.
std::string join_path(std::string_view a, std::string_view b) {
  std::string out(a);
  if (out.empty() || out.back() != '/') out += '/';
  out += b;
  return out;
}

// A locale or file name must be one path component, so that opening it
// below a checked folder cannot reach past the folder.
bool single_component(std::string_view s) {
  // The NUL test matters because openat gets a C string: a name holding a NUL would be cut there
  // and open a different file than the one asked for.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// The file type bits are printed too, so a regular file of mode 664 shows as "100664". Even 32
// bits need only 11 octal digits, well within the buffer.
std::string octal_mode(mode_t mode) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(mode));
  return buf;
}

// The owner and mode rule on an open descriptor, warnings naming `shown`.
bool owner_and_mode_trusted(int fd, std::string_view shown) {
  // Asking the descriptor rather than the path ties the answer to the object that is open, even if
  // the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (st.st_uid != 0) {
    log_warn(kNotifierLogTarget, kNotRootOwned, {{"path", std::string(shown)}, {"uid", LogValue(st.st_uid)}});
    return false;
  }
  // Either bit is enough to refuse: 0775 leaves the group bit 020 and fails, 0755 leaves nothing
  // and passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    log_warn(kNotifierLogTarget, kWritable, {{"path", std::string(shown)}, {"mode", log_display(octal_mode(st.st_mode))}});
    return false;
  }
  return true;
}

// O_NOFOLLOW guards only the last component of `path`, which is why callers descend one component
// at a time. O_NONBLOCK keeps the open of a FIFO from waiting for a writer. An interrupted open is
// retried; any other failure returns a negative descriptor.
int open_no_follow(int at, const std::string& path, int flags) {
  for (;;) {
    const int fd = ::openat(at, path.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The administrator's template: each step of base, locale folder and
// file opened below the one checked before it, without following links.
std::optional<std::string> read_checked_template(std::string_view base, std::string_view locale, std::string_view name) {
  // The locale and name must already have passed single_component, as render_template sees to.
  // Each folder's descriptor stays open while the next step is opened below it, so swapping a
  // checked folder's path cannot redirect the rest.
  UniqueFd dir(open_no_follow(AT_FDCWD, paths::host_path(base).string(), O_DIRECTORY));
  if (!dir.open() || !owner_and_mode_trusted(dir.get(), base)) return std::nullopt;
  const std::string locale_shown = join_path(base, locale);
  UniqueFd sub(open_no_follow(dir.get(), std::string(locale), O_DIRECTORY));
  if (!sub.open() || !owner_and_mode_trusted(sub.get(), locale_shown)) return std::nullopt;
  UniqueFd file(open_no_follow(sub.get(), std::string(name), 0));
  if (!file.open() || !owner_and_mode_trusted(file.get(), join_path(locale_shown, name))) return std::nullopt;
  // The last open did not ask for a type, so a root-owned folder or FIFO can get this far; it is
  // turned away before any read.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = read_utf8_fd(file.get());
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

std::optional<std::string> read_installed_template(std::string_view base, std::string_view locale,
                                                   std::string_view name) {
  auto text = read_utf8_file(paths::host_path(join_path(join_path(base, locale), name)));
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// The descriptor is closed on return, so the answer holds only for that moment and only for the
// path itself, not for what lies below it. That is why read_checked_template repeats the check on
// the descriptors it goes on to use.
bool template_path_trusted(std::string_view path) {
  UniqueFd fd(open_no_follow(AT_FDCWD, paths::host_path(path).string(), 0));
  return fd.open() && owner_and_mode_trusted(fd.get(), path);
}

std::optional<std::string> render_template(std::string_view base_dir, std::string_view locale, std::string_view name,
                                           const TemplateContext& context, bool check_each_file) {
  std::vector<std::string_view> locales{locale};
  // Without this test a request for en_US would try the same file twice and log its failure twice.
  if (locale != kFallbackLocale) locales.push_back(kFallbackLocale);

  TemplateContext escaped;
  // The suffix is compared case by case, so a name ending in ".HTML" is rendered unescaped.
  const bool html = ends_with(name, ".html");
  if (html) {
    escaped = nlohmann::json::object();
    // Only a top-level STATS_HTML is exempt; a member of that name inside another value is escaped
    // like the rest. The escaped copy is made once and serves both locales.
    for (auto it = context.begin(); it != context.end(); ++it)
      escaped[it.key()] = it.key() == "STATS_HTML" ? it.value() : html_escape_value(it.value());
  }
  const TemplateContext& used = html ? escaped : context;

  for (const std::string_view loc : locales) {
    if (!single_component(loc) || !single_component(name)) continue;
    auto text = check_each_file ? read_checked_template(base_dir, loc, name) : read_installed_template(base_dir, loc, name);
    if (!text) continue;
    auto parsed = Template::parse(std::string(name), *text);
    if (!parsed.ok()) {
      log_warn(kNotifierLogTarget, kParseFailed,
               {{"template", std::string(name)}, {"dir", std::string(base_dir)},
                {"error", log_display(error_chain_text(parsed.error()))}});
      // A broken template in the requested locale does not end the search; en_US still gets its
      // turn.
      continue;
    }
    auto rendered = parsed->render(used);
    if (!rendered.ok()) {
      log_warn(kNotifierLogTarget, kRenderFailed,
               {{"template", std::string(name)}, {"dir", std::string(base_dir)},
                {"error", log_display(error_chain_text(rendered.error()))}});
      continue;
    }
    return std::move(rendered).value();
  }
  return std::nullopt;
}

std::optional<std::string> lookup_template_body(std::string_view locale, std::string_view name,
                                                const TemplateContext& context) {
  // Both locales of the administrator's folder are tried before the installed one, so for "de_DE"
  // an administrator's en_US template wins over an installed de_DE one.
  if (template_path_trusted(paths::kEmailsAdminDir)) {
    if (auto body = render_template(paths::kEmailsAdminDir, locale, name, context, true)) return body;
  }
  return render_template(paths::kEmailsDefaultDir, locale, name, context, false);
}

LocaleDefines read_locale_defines(std::string_view dir) {
  const std::string shown = join_path(dir, "locale_defines.json");
  auto text = read_utf8_file(paths::host_path(shown));
  if (!text.ok()) {
    // Only a file that does not exist counts as normal; every other read failure is worth a
    // warning.
    if (text.error().code() == ENOENT) {
      log_debug(kNotifierLogTarget, "No email localization file; using built-in defaults", {{"path", shown}});
    } else {
      log_warn(kNotifierLogTarget, "Can't read email localization file",
               {{"path", shown}, {"error", log_display(text.error().display())}});
    }
    return {};
  }
  auto doc = JsonDoc::parse(*text);
  std::string error;
  // The root is looked at only after a successful parse, and both kinds of failure end in one
  // warning.
  if (!doc.ok()) {
    error = doc.error();
  } else if (doc->root().kind != JsonKind::Object) {
    error = "expected a JSON object" + doc->where(doc->root().begin + 1);
  }
  if (!error.empty()) {
    log_warn(kNotifierLogTarget, "Can't read/parse email localization file",
             {{"path", shown}, {"error", log_display(error)}});
    return {};
  }
  LocaleDefines defines;
  for (const JsonNode* m = doc->first_child(doc->root()); m != nullptr; m = doc->next_sibling(*m)) {
    std::string key(doc->key(*m));
    if (m->kind == JsonKind::String) {
      defines[std::move(key)] = std::string(doc->text(*m));
    } else {
      // Drops a string stored by an earlier member of the same name: "A" given as "x" and then as
      // 1 ends up absent, while 1 and then "x" leaves "x".
      defines.erase(key);
    }
  }
  return defines;
}

TemplateContext template_context_from_defines(const LocaleDefines& defines) {
  // Starts as an object because a default JSON value is null, which is what empty defines would
  // otherwise yield.
  TemplateContext context = nlohmann::json::object();
  for (const auto& [name, value] : defines) context[name] = value;
  return context;
}

std::string notification_subject(const LocaleDefines& defines, std::string_view builtin) {
  const auto it = defines.find("NOTIFY_FROM_SUBJECT");
  return it != defines.end() ? it->second : std::string(builtin);
}

}  // namespace tessorim
