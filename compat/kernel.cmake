# The kernel container list reader.
target_sources(tessorim_compat PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/proc_zel.cpp
)
