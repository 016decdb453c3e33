# The stand-in plugin runner, its installer and the sample plugin, copied
# to build/testing/bridge on every build.
set(_bridge_standins tessorim-plugin-runner install-runner plugins/sample_counter.py)
set(_bridge_outputs "")
foreach(f ${_bridge_standins})
  add_custom_command(
    OUTPUT ${TESSORIM_TESTING_DIR}/bridge/${f}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/bridge/${f} ${TESSORIM_TESTING_DIR}/bridge/${f}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bridge/${f}
    COMMENT "stand-in bridge/${f}")
  list(APPEND _bridge_outputs ${TESSORIM_TESTING_DIR}/bridge/${f})
endforeach()
add_custom_target(bridge_standins ALL DEPENDS ${_bridge_outputs})
