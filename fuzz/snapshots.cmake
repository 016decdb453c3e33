# The outside texts the snapshot sources read: zelps' table, Apache's
# title lines and LiteSpeed's status reply.
tessorim_add_fuzz(zelps_output_fuzz SOURCES zelps_output_fuzz.cpp LIBS tessorim_plugins)
tessorim_add_fuzz(title_line_fuzz SOURCES title_line_fuzz.cpp LIBS tessorim_plugins)
tessorim_add_fuzz(status_body_fuzz SOURCES status_body_fuzz.cpp LIBS tessorim_plugins)
