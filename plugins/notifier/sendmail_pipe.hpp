// Hands one serialised message to the local sendmail program ("-t -oi"):
// the child runs in a process group of its own, a writer thread feeds its
// standard input, its standard error is read while it runs, and at the
// wait limit the whole group is killed.
#pragma once

#include <atomic>
#include <chrono>
#include <string_view>

#include "plugins/notifier/mail_transport.hpp"

namespace tessorim {

// How often the child is asked whether it has ended.
inline constexpr std::chrono::milliseconds kSendmailPoll{50};

// Success, or the sendmail error text: "<program> not available",
// "spawn <program>: <e>", "wait for <program>: <e>", "<program> timed out
// after <n>s", "write to <program> stdin: <e>", "<program> exited with
// <status>: <stderr>", where <program> is "/usr/sbin/sendmail". When
// `abandon` is given and becomes true, the child is killed at the next
// poll and the text is "<program> abandoned at shutdown".
MailResult sendmail_send(std::string_view bytes, std::chrono::seconds limit,
                         const std::atomic<bool>* abandon = nullptr);

}  // namespace tessorim
