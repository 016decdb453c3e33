// A composed notification e-mail and the interface that delivers it, so
// the notifier can be handed a test transport instead of the local mail
// system.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace tessorim {

// One message as it goes out: the envelope's bare addresses and the
// message serialised once, with CRLF line ends.
struct ComposedMessage {
  std::string envelope_from;
  std::vector<std::string> envelope_to;
  std::string bytes;
};

// Delivery: success, or the error text for the caller to log.
using MailResult = Result<void, std::string>;

class MailTransport {
 public:
  virtual ~MailTransport() = default;
  virtual MailResult send_mail(const ComposedMessage& message) = 0;
};

}  // namespace tessorim
