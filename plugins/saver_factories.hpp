// The built-in table's factories of the database savers and the history
// cleaner. Each returns none when the daemon has no database handle.
#pragma once

#include <memory>

#include "core/plugin.hpp"
#include "plugins/builtin_table.hpp"

namespace tessorim {

std::unique_ptr<Plugin> make_db_saver(const BuiltinContext& context);
std::unique_ptr<Plugin> make_domain_history_saver(const BuiltinContext& context);
std::unique_ptr<Plugin> make_db_usernames_saver(const BuiltinContext& context);
std::unique_ptr<Plugin> make_db_saver_x60(const BuiltinContext& context);
std::unique_ptr<Plugin> make_domain_saver_x60(const BuiltinContext& context);
std::unique_ptr<Plugin> make_history_cleaner(const BuiltinContext& context);

}  // namespace tessorim
