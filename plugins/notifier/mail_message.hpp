// The notification e-mail: its sender and recipient mailboxes, and the
// message in its two forms (plain text, or plain text with an HTML
// alternative), composed once and handed to a transport.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/notifier/mail_transport.hpp"

namespace tessorim {

// One mailbox: an address with an optional display name.
struct Mailbox {
  std::string name;
  std::string address;

  bool operator==(const Mailbox&) const = default;
};

// One mailbox in the strict form of RFC 5322 ("a@x" or "Name <a@x>"), or
// none: no control character, exactly one mailbox (no group, no list),
// an address with a local part and a domain.
std::optional<Mailbox> parse_mailbox(std::string_view text);

// The first comma-separated entry of the sender setting that parses, else
// "tessorim@<host name>", else "tessorim@localhost".
Mailbox sender_address(std::string_view setting);

// The comma-separated recipients that parse, in order; each entry that
// does not is logged with a warning. Fails with "no valid recipient
// address in <quoted text>" when none parses.
Result<std::vector<Mailbox>, std::string> parse_recipients(std::string_view text);

// Composes the message: From, To, Subject (encoded words where needed),
// Message-ID, Date, MIME-Version, and either one text/plain body or a
// multipart/alternative of text/plain then text/html, each "charset=utf-8"
// with the transfer encoding its content needs and CRLF line ends.
Result<ComposedMessage, std::string> compose_message(const Mailbox& from, const std::vector<Mailbox>& to,
                                                     std::string_view subject, std::string_view text,
                                                     const std::optional<std::string>& html);

// Composes the text-with-HTML message and delivers it; the composition's
// or the transport's error text on failure.
MailResult build_message(MailTransport& transport, std::string_view sender, std::string_view recipients,
                         std::string_view subject, std::string_view text, std::string_view html);

// The same for the plain-text message.
MailResult build_text_message(MailTransport& transport, std::string_view sender, std::string_view recipients,
                              std::string_view subject, std::string_view text);

}  // namespace tessorim
