# Settings, database URL, user lookups, the opt-out marker and host identity.
target_sources(tessorim_core PRIVATE
  config.cpp
  daemon_cmdline.cpp
  domain_registry.cpp
  db_url.cpp
  host_identity.cpp
  notifications.cpp
  text_file.cpp
  users.cpp
)
