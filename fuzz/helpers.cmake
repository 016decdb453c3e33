# The replies of the helper programs: control panel, vexator, monitoring.
tessorim_add_fuzz(db_access_fuzz SOURCES db_access_fuzz.cpp LIBS tessorim_plugins)
tessorim_add_fuzz(qm_status_fuzz SOURCES qm_status_fuzz.cpp LIBS tessorim_plugins)
tessorim_add_fuzz(vex_limits_fuzz SOURCES vex_limits_fuzz.cpp LIBS tessorim_plugins)
tessorim_add_fuzz(cpapi_reply_fuzz SOURCES cpapi_reply_fuzz.cpp LIBS tessorim_plugins)
