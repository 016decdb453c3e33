/*
 * Sends a message over SMTP and falls back to sendmail; an empty result means it was handed over,
 * otherwise the result carries the error text.
 */
#include "plugins/notifier/mail_delivery.hpp"

#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "plugins/notifier/sendmail_pipe.hpp"
#include "plugins/notifier/template_lookup.hpp"

namespace tessorim {

MailResult send_mail(const ComposedMessage& message, const MailDeliverySettings& settings) {
  const std::atomic<bool>* abandon = settings.abandon.get();
  if (abandon != nullptr && abandon->load()) return std::string(kMailAbandoned);
  auto smtp = smtp_send(message, settings.smtp, abandon);
  if (smtp.ok()) return {};
  // The SMTP attempt may have failed because the flag was set meanwhile; without this second look
  // a run being given up would still start sendmail.
  if (abandon != nullptr && abandon->load()) return std::string(kMailAbandoned);
  const std::string program(paths::kSendmail);
  auto fallback = sendmail_send(message.bytes, settings.sendmail_limit, abandon);
  if (fallback.ok()) {
    log_debug(kNotifierLogTarget, "SMTP delivery failed; delivered via " + program + " fallback",
              {{"smtp_error", log_display(smtp.error())}});
    return {};
  }
  return "smtp: " + smtp.error() + "; sendmail (" + program + "): " + fallback.error();
}

MailResult LocalMailTransport::send_mail(const ComposedMessage& message) {
  return tessorim::send_mail(message, settings_);
}

}  // namespace tessorim
