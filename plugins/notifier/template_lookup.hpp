// Where the notification templates live, when the administrator's own are
// trusted, the per-locale defines file, and the rendering of one template
// with its locale fallback and HTML escaping.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/notifier/notifier_log.hpp"
#include "plugins/notifier/template_values.hpp"

namespace tessorim {

// The locale whose templates stand in for a missing or failing one.
inline constexpr std::string_view kFallbackLocale = "en_US";

// The string members of a locale's "locale_defines.json" by name; a later
// member of a name replaces an earlier one, one that is not a string
// leaves the name out.
using LocaleDefines = std::map<std::string, std::string>;

// True when the path (a fixed host path, "/etc/kx.emails.d" for example)
// opens without following a symbolic link, is owned by root and is not
// writable by group or others. A path that cannot be opened gives false
// silently; the owner and the mode rule each log a warning.
bool template_path_trusted(std::string_view path);

// Renders "<base>/<locale>/<name>", else "<base>/en_US/<name>", with the
// context (for a ".html" name every variable but STATS_HTML HTML-escaped).
// With `check_each_file` the base folder, the locale folder and the file
// are opened without following links and must each pass the owner and
// mode rule, the file must be a regular one, and it is read from the
// descriptor that was checked. A candidate that is missing, refused, not
// UTF-8 or failing to parse or render is passed over (the last two with a
// warning); none when no candidate renders.
std::optional<std::string> render_template(std::string_view base_dir, std::string_view locale, std::string_view name,
                                           const TemplateContext& context, bool check_each_file);

// One body of a notification: the administrator's template when
// "/etc/kx.emails.d" is trusted and it renders, else the installed one of
// "/usr/share/zel/emails"; none when neither renders.
std::optional<std::string> lookup_template_body(std::string_view locale, std::string_view name,
                                                const TemplateContext& context);

// Reads "<dir>/locale_defines.json" (dir a locale folder of the installed
// templates). Empty on any failure: a missing file is logged at debug
// level, an unreadable or invalid one with a warning.
LocaleDefines read_locale_defines(std::string_view dir);

// The defines as the first variables of a template context.
TemplateContext template_context_from_defines(const LocaleDefines& defines);

// The define "NOTIFY_FROM_SUBJECT" when the file held it as a string (even
// an empty one), else the notification's built-in subject.
std::string notification_subject(const LocaleDefines& defines, std::string_view builtin);

}  // namespace tessorim
