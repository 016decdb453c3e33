# The analysis plugins: the usage analyzer with its arithmetic and the
# usage aggregators with the accumulator they share.
target_sources(tessorim_plugins PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/zel_usage_calc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zel_usage_analyzer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usage_accumulator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zel_usage_aggregator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/domain_usage_aggregator.cpp
)
