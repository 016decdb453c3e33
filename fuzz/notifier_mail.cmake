# The notifier's template engine and its mailbox parsing with the headers
# of the composed message.
tessorim_add_fuzz(template_fuzz SOURCES template_fuzz.cpp LIBS tessorim_plugins)
tessorim_add_fuzz(mail_address_fuzz SOURCES mail_address_fuzz.cpp LIBS tessorim_plugins)
