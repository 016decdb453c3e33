# The kernel's container lists, the host's processor files and the names
# the container library hands out.
tessorim_add_fuzz(proc_zel_fuzz SOURCES proc_zel_fuzz.cpp LIBS tessorim_compat)
tessorim_add_fuzz(cpuinfo_fuzz SOURCES cpuinfo_fuzz.cpp LIBS tessorim_core)
tessorim_add_fuzz(zed_name_fuzz SOURCES zed_name_fuzz.cpp LIBS tessorim_core)
