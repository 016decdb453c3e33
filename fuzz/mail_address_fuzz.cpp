// Fuzzes the mailbox parsing of the notifier's sender and recipient texts:
// what parses is one address with a local part and a domain and no
// control character, and a message composed with it and the input as its
// subject keeps every header on lines of its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "plugins/notifier/mail_message.hpp"

namespace {

using tessorim::fuzz::check;

bool has_control(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

// Every line of the header block ends in CRLF and is a header of the
// message's own set or a folded continuation.
void check_header_block(const std::string& bytes) {
  const size_t end = bytes.find("\r\n\r\n");
  check(end != std::string::npos, "the message has a header block", bytes);
  const std::string head = bytes.substr(0, end + 2);
  static const std::string_view kNames[] = {"From:", "To:", "Subject:", "Message-Id:", "Date:", "MIME-Version:",
                                            "Content-Type:", "Content-Transfer-Encoding:"};
  size_t at = 0;
  while (at < head.size()) {
    const size_t nl = head.find('\n', at);
    check(nl != std::string::npos && nl > at && head[nl - 1] == '\r', "header lines end in CRLF", head);
    const std::string_view line(head.data() + at, nl - 1 - at);
    check(line.find('\r') == std::string_view::npos, "no bare CR inside a header line", head);
    bool known = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    for (const auto name : kNames) known = known || line.substr(0, name.size()) == name;
    check(known, "every header line is one of the message's own", std::string(line));
    at = nl + 1;
  }
}

}  // namespace

// The mail library's strict address parser (GMime 3.2) drops about 130
// bytes on some refused texts ("J@rg <j@x.de>", "a>"); those allocations
// are made inside GLib, whose frames end the leak report's stack.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = tessorim::parse_mailbox(text)) {
    const size_t at = m->address.rfind('@');
    check(at != std::string::npos && at > 0 && at + 1 < m->address.size(), "an address has a local part and a domain",
          m->address);
    check(!has_control(m->address), "an address holds no control character", m->address);
  }
  const tessorim::Mailbox from = tessorim::sender_address(text);
  check(!from.address.empty() && !has_control(from.address), "the sender is always an address", from.address);
  auto to = tessorim::parse_recipients(text);
  if (!to.ok()) {
    check(to.error().rfind("no valid recipient address in \"", 0) == 0, "the refusal quotes the text", to.error());
    return 0;
  }
  check(!to->empty(), "accepted recipients are never none", text);
  auto message = tessorim::compose_message(from, *to, text, "body", std::nullopt);
  check(message.ok(), "a parsed sender and recipients compose", text);
  check_header_block(message->bytes);
  return 0;
}
