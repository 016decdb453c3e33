# The simulated host (zelsim), copied to build/testing/zelsim on every
# build. Only simulated-host builds read its tree, but the copy is cheap.
add_custom_command(
  OUTPUT ${TESSORIM_TESTING_DIR}/zelsim
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/zelsim/zelsim ${TESSORIM_TESTING_DIR}/zelsim
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/zelsim/zelsim
  COMMENT "stand-in zelsim")
add_custom_target(zelsim_standin ALL DEPENDS ${TESSORIM_TESTING_DIR}/zelsim)
