# The plugin runner's replies.
if(TARGET tessorim_plugins)
  tessorim_add_fuzz(plugin_list_fuzz SOURCES plugin_list_fuzz.cpp LIBS tessorim_plugins)
endif()
