# The daemon's command line, its crash-report address and the command
# line of the process a PID file names.
tessorim_add_fuzz(sentry_dsn_fuzz SOURCES sentry_dsn_fuzz.cpp LIBS tessorim_crash_report)
tessorim_add_fuzz(daemon_cli_fuzz SOURCES daemon_cli_fuzz.cpp LIBS tessorim_server)
tessorim_add_fuzz(cmdline_fuzz SOURCES cmdline_fuzz.cpp LIBS tessorim_server)
