// Delivery of a notification e-mail through the local mail system: by
// SMTP to the local server, and when that fails through sendmail.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "plugins/notifier/mail_transport.hpp"
#include "plugins/notifier/smtp_send.hpp"

namespace tessorim {

struct MailDeliverySettings {
  SmtpSettings smtp;
  // How long sendmail may take to accept the message.
  std::chrono::seconds sendmail_limit{60};
};

// Sends the message by SMTP; on failure hands it to "/usr/sbin/sendmail".
// When both fail: "smtp: <SMTP error>; sendmail (/usr/sbin/sendmail):
// <sendmail error>". A delivery through sendmail is logged at debug level
// with the SMTP error.
MailResult send_mail(const ComposedMessage& message, const MailDeliverySettings& settings = {});

// The transport the notifier uses on a real host.
class LocalMailTransport : public MailTransport {
 public:
  explicit LocalMailTransport(MailDeliverySettings settings = {}) : settings_(std::move(settings)) {}
  MailResult send_mail(const ComposedMessage& message) override;

 private:
  MailDeliverySettings settings_;
};

}  // namespace tessorim
