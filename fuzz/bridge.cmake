# The plugin runner's replies.
tessorim_add_fuzz(plugin_list_fuzz SOURCES plugin_list_fuzz.cpp LIBS tessorim_plugins)
