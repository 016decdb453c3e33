# Settings, database URL, error kinds, user lookups, host identity, logger,
# file and folder helpers, the shared texts and host paths.
# core_users_test also runs its own user-database cases again in a child
# under nss_wrapper (UsersUnderNssWrapper.AllPass); see users_test.cpp.
foreach(t config db_url users host_identity logger files texts decimal_digits error host_paths)
  tessorim_add_test(core_${t}_test SOURCES ${t}_test.cpp LIBS tessorim_core tessorim_test_support)
endforeach()
