# Settings, database URL, user lookups, the opt-out marker, host identity,
# and the file and folder helpers.
target_sources(tessorim_core PRIVATE
  config.cpp
  daemon_cmdline.cpp
  domain_registry.cpp
  db_url.cpp
  files.cpp
  host_identity.cpp
  notifications.cpp
  saturating.cpp
  text_file.cpp
  users.cpp
)
