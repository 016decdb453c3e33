// Delivery of a notification e-mail through the local mail system: by
// SMTP to the local server, and when that fails through sendmail.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "plugins/notifier/mail_transport.hpp"
#include "plugins/notifier/smtp_send.hpp"

namespace tessorim {

struct MailDeliverySettings {
  SmtpSettings smtp;
  // How long sendmail may take to accept the message.
  std::chrono::seconds sendmail_limit{60};
  // Once set, a delivery under way ends within about a second and later
  // ones fail at once, with kMailAbandoned: how a run given up at
  // shutdown stops waiting on a stalled mail server. Null: never.
  std::shared_ptr<const std::atomic<bool>> abandon;
};

// The error text of a delivery given up at shutdown.
inline constexpr const char* kMailAbandoned = "delivery abandoned at shutdown";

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
