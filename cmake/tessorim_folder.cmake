# tessorim_folder_library(NAME PARTS p1 p2 ... DEPS d1 d2 ...)
# Creates the folder's static library, links its dependencies and includes
# its part files (<part>.cmake relative to the folder's CMakeLists.txt),
# which add the sources. A missing part file or dependency fails the
# configuration.
function(tessorim_folder_library name)
  cmake_parse_arguments(F "" "" "PARTS;DEPS" ${ARGN})
  add_library(${name} STATIC)
  target_link_libraries(${name} PUBLIC tessorim_flags ${F_DEPS})
  foreach(part ${F_PARTS})
    include(${CMAKE_CURRENT_SOURCE_DIR}/${part}.cmake)
  endforeach()
endfunction()
