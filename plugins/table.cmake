# The table of built-in plugins: names, orders, periods and factories.
target_sources(tessorim_plugins PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/builtin_table.cpp
)
