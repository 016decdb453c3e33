# Stand-ins for the local mail system: an SMTP server with the reader of
# the messages it stores (build/testing/smtp), and a sendmail program
# (build/testing/sendmail) that tests place at $TESSORIM_ROOT/usr/sbin/sendmail.
foreach(script smtp-peer read-mail)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/smtp/${script} ${TESSORIM_TESTING_DIR}/smtp/${script} COPYONLY)
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/sendmail/fake-sendmail ${TESSORIM_TESTING_DIR}/sendmail/fake-sendmail COPYONLY)
