# The bridge to the plugin runner process: trust checks, the runner child
# with its reader threads, the JSON-lines protocol, the external plugin
# adapter and the discovery of external plugins.
target_sources(tessorim_plugins PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/bridge/external_plugins.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge/line_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge/plugin_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge/python_plugin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge/runner_child.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge/runner_protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge/runner_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge/runner_streams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge/shared_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge/trust_check.cpp
)
