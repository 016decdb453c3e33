# The notifier's SMTP delivery against Python's smtplib, both to the
# aiosmtpd stand-in.
tessorim_add_bench(notifier_mail_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/notifier_mail_bench.cpp LIBS tessorim_plugins)
