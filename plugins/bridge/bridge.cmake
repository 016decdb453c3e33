# The bridge to the plugin runner process: trust checks, the runner child
# with its reader threads, the JSON-lines protocol, the external plugin
# adapter, the discovery of external plugins and the cycle record's
# exchange form that crosses the pipe.
target_sources(tessorim_plugins PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/exchange.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exchange_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/external_plugins.cpp
  ${CMAKE_CURRENT_LIST_DIR}/line_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plugin_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/python_plugin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runner_child.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runner_protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runner_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runner_streams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shared_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trust_check.cpp
)
