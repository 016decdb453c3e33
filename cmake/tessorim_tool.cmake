# tessorim_add_tool(PROGRAM [FOLDER DIR SOURCES a.cpp b.cpp ...] [LIBRARY LIB])
# Declares one tool: the SOURCES of its folder cli/DIR join LIB (the tools'
# library tessorim_cli when none is named), and PROGRAM is its thin main
# cli/bin/<PROGRAM, '-' written '_'>.cpp linked to LIB. A folder that holds
# two programs names its SOURCES on the first of them only.
function(tessorim_add_tool program)
  cmake_parse_arguments(T "" "FOLDER;LIBRARY" "SOURCES" ${ARGN})
  if(NOT T_LIBRARY)
    set(T_LIBRARY tessorim_cli)
  endif()
  if(T_SOURCES AND NOT T_FOLDER)
    message(FATAL_ERROR "tessorim_add_tool(${program}): SOURCES need the FOLDER they sit in")
  endif()
  list(TRANSFORM T_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/${T_FOLDER}/)
  target_sources(${T_LIBRARY} PRIVATE ${T_SOURCES})
  string(REPLACE "-" "_" main ${program})
  add_executable(${program} ${CMAKE_CURRENT_SOURCE_DIR}/bin/${main}.cpp)
  target_link_libraries(${program} PRIVATE ${T_LIBRARY} tessorim_flags)
endfunction()
