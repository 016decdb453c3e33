# Queries shared by the daemon and the tools: the bursting-event trimming.
target_sources(tessorim_db PRIVATE
  queries/bursting_events.cpp
)
