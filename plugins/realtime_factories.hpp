// The built-in table's factories of the real-time file savers and the
// vexator history saver. make_db_vex_saver returns none without a
// database handle; the file savers need none.
#pragma once

#include <memory>

#include "core/plugin.hpp"
#include "plugins/builtin_table.hpp"

namespace tessorim {

std::unique_ptr<Plugin> make_db_vex_saver(const BuiltinContext& context);
std::unique_ptr<Plugin> make_mysql_top_file_saver(const BuiltinContext& context);
std::unique_ptr<Plugin> make_file_saver(const BuiltinContext& context);
std::unique_ptr<Plugin> make_kolvarenix_top_file_saver(const BuiltinContext& context);

}  // namespace tessorim
