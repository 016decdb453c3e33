# kolvarenix-statsnotifier: the settings reading, the permission decision,
# the opt-out marker commands and the program's run.
target_sources(tessorim_cli PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/statsnotifier/child_programs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/statsnotifier/key_value_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/statsnotifier/opt_out.cpp
  ${CMAKE_CURRENT_LIST_DIR}/statsnotifier/permission.cpp
  ${CMAKE_CURRENT_LIST_DIR}/statsnotifier/statsnotifier_main.cpp
)

add_executable(kolvarenix-statsnotifier ${CMAKE_CURRENT_LIST_DIR}/bin/kolvarenix_statsnotifier.cpp)
target_link_libraries(kolvarenix-statsnotifier PRIVATE tessorim_cli tessorim_flags)
