/*
 * Delivers one composed message over SMTP with libcurl, called through the function table that
 * load_curl provides. The send function builds the URL, the recipient list and an upload cursor,
 * sets them on a fresh handle and then blocks in a single perform call. During that call libcurl
 * pulls the message through the read callback and, if the caller gave a flag, polls it through the
 * progress callback. The list, the cursor and the message are handed over as pointers, so they
 * must stay alive until perform returns.
 */
#include "plugins/notifier/smtp_send.hpp"

#include <algorithm>
#include <cstring>

#include "core/curl_library.hpp"
#include "core/db_url.hpp"

namespace tessorim {

namespace {

// A read position in a message owned by the caller; `offset` never passes the size of `bytes`.
struct Upload {
  const std::string* bytes;
  size_t offset = 0;
};

// Copies the next piece into libcurl's buffer and moves on; returning 0 tells libcurl that the
// upload is complete. A message of 10 bytes with room for 4 is delivered as 4, 4, 2 and then 0.
size_t read_upload(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  const size_t room = size * count;
  const size_t n = std::min(room, up->bytes->size() - up->offset);
  std::memcpy(buffer, up->bytes->data() + up->offset, n);
  up->offset += n;
  return n;
}

// libcurl asks this about once a second, also while it waits for an
// answer; a non-zero result ends the exchange.
int abandon_check(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// Owns one easy handle. Copying is disabled because two owners would clean up the same handle
// twice. The handle is null when libcurl could not create it, so get() has to be checked before
// use.
class CurlHandle {
 public:
  explicit CurlHandle(const CurlApi& api) : api_(api), h_(api.curl_easy_init()) {}
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  ~CurlHandle() {
    if (h_ != nullptr) api_.curl_easy_cleanup(h_);
  }
  CURL* get() const { return h_; }

 private:
  const CurlApi& api_;
  CURL* h_;
};

// Owns a libcurl string list, null while nothing has been appended.
class CurlList {
 public:
  explicit CurlList(const CurlApi& api) : api_(api) {}
  CurlList(const CurlList&) = delete;
  CurlList& operator=(const CurlList&) = delete;
  ~CurlList() { api_.curl_slist_free_all(list_); }
  bool append(const std::string& s) {
    // On failure the result is null and the old list still exists, so `list_` is replaced only on
    // success and the destructor can free what was built.
    curl_slist* next = api_.curl_slist_append(list_, s.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  const CurlApi& api_;
  curl_slist* list_ = nullptr;
};

}  // namespace

std::string smtp_greeting_name() { return read_hostname().value_or("[127.0.0.1]"); }

MailResult smtp_send(const ComposedMessage& message, const SmtpSettings& settings, const std::atomic<bool>* abandon) {
  auto loaded = load_curl();
  if (!loaded.ok()) return "failed to create the SMTP client: " + loaded.error();
  const CurlApi& api = *loaded.value();
  CurlHandle curl(api);
  if (curl.get() == nullptr) return std::string("failed to create the SMTP client");
  CURL* h = curl.get();

  char* escaped = api.curl_easy_escape(h, smtp_greeting_name().c_str(), 0);
  if (escaped == nullptr) return std::string("failed to build the SMTP address");
  std::string url = "smtp://" + settings.host + ":" + std::to_string(settings.port) + "/" + escaped;
  // Memory from curl_easy_escape must go back through curl_free; the URL already holds a copy.
  api.curl_free(escaped);

  CurlList rcpt(api);
  for (const auto& to : message.envelope_to) {
    if (!rcpt.append(to)) return std::string("failed to build the SMTP recipient list");
  }
  Upload upload{&message.bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const long secs = static_cast<long>(settings.timeout.count());

  api.curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Limits the handle to SMTP, whatever the URL says.
  api.curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp");
  // The local server only: no proxy from the environment, no TLS, no login.
  api.curl_easy_setopt(h, CURLOPT_PROXY, "");
  api.curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
  api.curl_easy_setopt(h, CURLOPT_MAIL_FROM, message.envelope_from.c_str());
  api.curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
  api.curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  api.curl_easy_setopt(h, CURLOPT_READFUNCTION, read_upload);
  api.curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  // Announces the full size, which must equal what the read callback will deliver.
  api.curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.bytes.size()));
  api.curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, secs);
  api.curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, secs);
  // The response time-out does not cover sending the message: a server
  // that stops reading it would hold the delivery for ever. Less than a
  // byte a second for the time-out ends that exchange as well.
  api.curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  api.curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, secs);
  // Time-outs without SIGALRM: the daemon's signals stay its own.
  api.curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  api.curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (abandon != nullptr) {
    // libcurl calls the progress callback only while NOPROGRESS is 0; without a flag it stays off.
    api.curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    api.curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abandon_check);
    // The option takes a non-const pointer, but the callback only loads the flag.
    api.curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(abandon));
  }

  const CURLcode rc = api.curl_easy_perform(h);
  if (rc == CURLE_OK) return {};
  std::string text = api.curl_easy_strerror(rc);
  // The buffer was zeroed, so an empty one means libcurl left no detail. Detail equal to the
  // general text is not added twice.
  if (errbuf[0] != '\0' && text != errbuf) text += ": " + std::string(errbuf);
  return text;
}

}  // namespace tessorim
