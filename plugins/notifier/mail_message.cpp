#include "plugins/notifier/mail_message.hpp"

// The casts between the library's object types go through the table below
// only when checked; plain casts need no library call.
#define G_DISABLE_CAST_CHECKS
#include <gmime/gmime.h>

#include <random>

#include "core/db_url.hpp"
#include "core/log.hpp"
#include "core/shared_library.hpp"
#include "core/texts/debug_quote.hpp"
#include "core/texts/utf8.hpp"
#include "plugins/notifier/template_lookup.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kSkippedRecipient = "StatsNotifier: skipping unparseable recipient address";
constexpr size_t kMessageIdChars = 36;
constexpr size_t kBoundaryChars = 40;

// GMime (with GLib) is loaded when the first mail is built or address read:
// a daemon that sends no mail does not carry its megabytes of pages.
constexpr const char* kGmimeLibrary = "libgmime-3.0.so.0";

// The GMime and GLib functions this module calls (GLib's through GMime's
// handle, which reaches the libraries it depends on).
#define TESSORIM_GMIME_FUNCTIONS(X) X(g_date_time_new_now_local) X(g_date_time_unref) \
  X(g_mime_data_wrapper_new_with_stream) X(g_mime_format_options_clone) X(g_mime_format_options_free) \
  X(g_mime_format_options_set_newline_format) X(g_mime_message_get_addresses) X(g_mime_message_get_from) \
  X(g_mime_message_new) X(g_mime_message_set_date) X(g_mime_message_set_message_id) \
  X(g_mime_message_set_mime_part) X(g_mime_message_set_subject) X(g_mime_multipart_add) \
  X(g_mime_multipart_new_with_subtype) X(g_mime_multipart_set_boundary) \
  X(g_mime_object_set_content_type_parameter) X(g_mime_object_write_to_stream) X(g_mime_parser_options_free) \
  X(g_mime_parser_options_new) X(g_mime_parser_options_set_address_compliance_mode) \
  X(g_mime_part_get_best_content_encoding) X(g_mime_part_new_with_type) X(g_mime_part_set_content) \
  X(g_mime_part_set_content_encoding) X(g_mime_stream_mem_get_byte_array) X(g_mime_stream_mem_new) \
  X(g_mime_stream_mem_new_with_buffer) X(g_object_unref) X(g_type_check_instance_is_a) \
  X(internet_address_get_name) X(internet_address_list_add) X(internet_address_list_get_address) \
  X(internet_address_list_length) X(internet_address_list_parse) X(internet_address_mailbox_get_addr) \
  X(internet_address_mailbox_get_type) X(internet_address_mailbox_new) X(internet_address_set_charset) \
  X(g_mime_init)

struct GmimeApi {
  TESSORIM_LIBRARY_FUNCTIONS(TESSORIM_GMIME_FUNCTIONS)
  // Resolves the functions, then sets the library up once for the process.
  Result<void, std::string> bind_all(const SharedLibrary& library) {
    auto bound = bind_functions(library);
    if (bound.ok()) g_mime_init();
    return bound;
  }
};

// The loaded library, or the error that names it.
Result<const GmimeApi*, std::string> load_gmime() {
  return load_library<GmimeApi>(kGmimeLibrary, "the mail library");
}

// The loaded functions; only called once load_gmime() succeeded.
const GmimeApi& gm() { return *process_library<GmimeApi>(kGmimeLibrary).value(); }

// Drops one reference of a GObject when it goes out of scope.
template <typename T>
class GRef {
 public:
  explicit GRef(T* p = nullptr) : p_(p) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() {
    if (p_ != nullptr) gm().g_object_unref(p_);
  }
  T* get() const { return p_; }

 private:
  T* p_;
};

std::string random_alnum(size_t count) {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out += kChars[pick(device)];
  return out;
}

std::vector<std::string_view> comma_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

bool has_control(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

// Valid UTF-8 as it is, anything else with its bad sequences replaced, so
// that "charset=utf-8" holds for every text the message carries.
std::string as_utf8(std::string_view text) {
  return is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
}

// Line ends as CRLF, the canonical form of MIME text (a CR already before
// an LF is kept), so a base64 body decodes to CRLF lines as well.
std::string crlf_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

InternetAddress* new_mailbox(const Mailbox& m) {
  InternetAddress* a = gm().internet_address_mailbox_new(m.name.empty() ? nullptr : m.name.c_str(), m.address.c_str());
  gm().internet_address_set_charset(a, "utf-8");
  return a;
}

// A text/<subtype> part with "charset=utf-8", the body in CRLF form and
// the transfer encoding its content needs (7bit, quoted-printable or base64).
GMimePart* text_part(const char* subtype, std::string_view body) {
  GMimePart* part = gm().g_mime_part_new_with_type("text", subtype);
  gm().g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "utf-8");
  const std::string content = crlf_lines(as_utf8(body));
  GRef<GMimeStream> stream(gm().g_mime_stream_mem_new_with_buffer(content.data(), content.size()));
  GRef<GMimeDataWrapper> wrapper(gm().g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  gm().g_mime_part_set_content(part, wrapper.get());
  GMimeContentEncoding encoding = gm().g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT);
  if (encoding == GMIME_CONTENT_ENCODING_DEFAULT) encoding = GMIME_CONTENT_ENCODING_7BIT;
  gm().g_mime_part_set_content_encoding(part, encoding);
  return part;
}

}  // namespace

std::optional<Mailbox> parse_mailbox(std::string_view text) {
  // A line break or other control character would let the text reach
  // past its header; such a text is no mailbox.
  if (text.empty() || has_control(text) || !is_valid_utf8(text) || !load_gmime().ok()) return std::nullopt;
  GMimeParserOptions* options = gm().g_mime_parser_options_new();
  gm().g_mime_parser_options_set_address_compliance_mode(options, GMIME_RFC_COMPLIANCE_STRICT);
  const std::string owned(text);
  GRef<InternetAddressList> list(gm().internet_address_list_parse(options, owned.c_str()));
  gm().g_mime_parser_options_free(options);
  if (list.get() == nullptr || gm().internet_address_list_length(list.get()) != 1) return std::nullopt;
  InternetAddress* a = gm().internet_address_list_get_address(list.get(), 0);
  if (!gm().g_type_check_instance_is_a(reinterpret_cast<GTypeInstance*>(a), gm().internet_address_mailbox_get_type()))
    return std::nullopt;
  const char* addr = gm().internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
  const std::string_view address = addr != nullptr ? addr : "";
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size() || has_control(address)) return std::nullopt;
  // The library's parser drops what it cannot read after an address
  // ("a@x;", "a@x@y", "a@x b>" all give a@x), so the text must be the
  // address itself or end in it between angle brackets.
  std::string_view whole = text;
  while (!whole.empty() && (whole.front() == ' ' || whole.front() == '\t')) whole.remove_prefix(1);
  while (!whole.empty() && (whole.back() == ' ' || whole.back() == '\t')) whole.remove_suffix(1);
  const std::string angle = "<" + std::string(address) + ">";
  const bool bare = whole == address;
  const bool named = whole.size() >= angle.size() && whole.substr(whole.size() - angle.size()) == angle;
  if (!bare && !named) return std::nullopt;
  // An encoded word may decode to a line break too.
  const std::string_view name = gm().internet_address_get_name(a) != nullptr ? gm().internet_address_get_name(a) : "";
  if (has_control(name)) return std::nullopt;
  return Mailbox{std::string(name), std::string(address)};
}

Mailbox sender_address(std::string_view setting) {
  for (const std::string_view piece : comma_pieces(setting)) {
    if (auto m = parse_mailbox(piece)) return *m;
  }
  if (auto m = parse_mailbox("tessorim@" + hostname_or_localhost())) return *m;
  return Mailbox{"", "tessorim@localhost"};
}

Result<std::vector<Mailbox>, std::string> parse_recipients(std::string_view text) {
  std::vector<Mailbox> out;
  for (const std::string_view piece : comma_pieces(text)) {
    if (auto m = parse_mailbox(piece)) {
      out.push_back(std::move(*m));
    } else {
      log_warn(kNotifierLogTarget, kSkippedRecipient, {{"address", std::string(piece)}});
    }
  }
  if (out.empty()) return "no valid recipient address in " + quote_debug(text);
  return out;
}

Result<ComposedMessage, std::string> compose_message(const Mailbox& from, const std::vector<Mailbox>& to,
                                                     std::string_view subject, std::string_view text,
                                                     const std::optional<std::string>& html) {
  if (auto loaded = load_gmime(); !loaded.ok()) return std::move(loaded).error();
  GRef<GMimeMessage> message(gm().g_mime_message_new(FALSE));
  gm().internet_address_list_add(gm().g_mime_message_get_from(message.get()), GRef<InternetAddress>(new_mailbox(from)).get());
  const std::string id = random_alnum(kMessageIdChars) + "@" + hostname_or_localhost();
  gm().g_mime_message_set_message_id(message.get(), id.c_str());
  InternetAddressList* to_list = gm().g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_TO);
  for (const Mailbox& m : to) gm().internet_address_list_add(to_list, GRef<InternetAddress>(new_mailbox(m)).get());
  // The subject goes out as encoded words wherever it is not plain
  // printable ASCII, line breaks included, so it never ends its header.
  gm().g_mime_message_set_subject(message.get(), as_utf8(subject).c_str(), "utf-8");
  GDateTime* now = gm().g_date_time_new_now_local();
  if (now == nullptr) return std::string("cannot read the local time for the Date header");
  gm().g_mime_message_set_date(message.get(), now);
  gm().g_date_time_unref(now);

  if (html.has_value()) {
    GRef<GMimeMultipart> alternative(gm().g_mime_multipart_new_with_subtype("alternative"));
    gm().g_mime_multipart_set_boundary(alternative.get(), random_alnum(kBoundaryChars).c_str());
    gm().g_mime_multipart_add(alternative.get(), GMIME_OBJECT(GRef<GMimePart>(text_part("plain", text)).get()));
    gm().g_mime_multipart_add(alternative.get(), GMIME_OBJECT(GRef<GMimePart>(text_part("html", *html)).get()));
    gm().g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(alternative.get()));
  } else {
    gm().g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(GRef<GMimePart>(text_part("plain", text)).get()));
  }

  GMimeFormatOptions* format = gm().g_mime_format_options_clone(nullptr);
  gm().g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
  GRef<GMimeStream> out(gm().g_mime_stream_mem_new());
  const gint64 written = gm().g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), format, out.get());
  gm().g_mime_format_options_free(format);
  if (written < 0) return std::string("failed to write the message");
  GByteArray* bytes = gm().g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));

  ComposedMessage composed;
  composed.envelope_from = from.address;
  for (const Mailbox& m : to) composed.envelope_to.push_back(m.address);
  composed.bytes.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
  return composed;
}

MailResult build_message(MailTransport& transport, std::string_view sender, std::string_view recipients,
                         std::string_view subject, std::string_view text, std::string_view html) {
  if (auto loaded = load_gmime(); !loaded.ok()) return std::move(loaded).error();
  const Mailbox from = sender_address(sender);
  auto to = parse_recipients(recipients);
  if (!to.ok()) return std::move(to).error();
  auto composed = compose_message(from, *to, subject, text, std::string(html));
  if (!composed.ok()) return std::move(composed).error();
  return transport.send_mail(*composed);
}

MailResult build_text_message(MailTransport& transport, std::string_view sender, std::string_view recipients,
                              std::string_view subject, std::string_view text) {
  if (auto loaded = load_gmime(); !loaded.ok()) return std::move(loaded).error();
  const Mailbox from = sender_address(sender);
  auto to = parse_recipients(recipients);
  if (!to.ok()) return std::move(to).error();
  auto composed = compose_message(from, *to, subject, text, std::nullopt);
  if (!composed.ok()) return std::move(composed).error();
  return transport.send_mail(*composed);
}

}  // namespace tessorim
