// Hands one composed message to an SMTP server: a plain connection, no
// STARTTLS, no login, time-outs on the connection and on every answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "plugins/notifier/mail_transport.hpp"

namespace tessorim {

struct SmtpSettings {
  std::string host = "localhost";
  uint16_t port = 25;
  // Limit of the connection and of each exchange with the server.
  std::chrono::seconds timeout{60};
};

// The name the client greets the server with: the host name, or the
// address literal "[127.0.0.1]" when it cannot be had.
std::string smtp_greeting_name();

// Sends the message's bytes with its envelope addresses; the SMTP
// client's error text on failure. When `abandon` is given and becomes
// true, the exchange is given up within about a second.
MailResult smtp_send(const ComposedMessage& message, const SmtpSettings& settings,
                     const std::atomic<bool>* abandon = nullptr);

}  // namespace tessorim
