#include "plugins/notifier/smtp_send.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/db_url.hpp"

namespace tessorim {

namespace {

// libcurl's global set-up is reference-counted; this module takes its own
// share once, whoever else in the process has taken one.
void curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Upload {
  const std::string* bytes;
  size_t offset = 0;
};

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

class CurlHandle {
 public:
  CurlHandle() : h_(curl_easy_init()) {}
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
  ~CurlHandle() {
    if (h_ != nullptr) curl_easy_cleanup(h_);
  }
  CURL* get() const { return h_; }

 private:
  CURL* h_;
};

class CurlList {
 public:
  CurlList() = default;
  CurlList(const CurlList&) = delete;
  CurlList& operator=(const CurlList&) = delete;
  ~CurlList() { curl_slist_free_all(list_); }
  bool append(const std::string& s) {
    curl_slist* next = curl_slist_append(list_, s.c_str());
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace

std::string smtp_greeting_name() { return read_hostname().value_or("[127.0.0.1]"); }

MailResult smtp_send(const ComposedMessage& message, const SmtpSettings& settings, const std::atomic<bool>* abandon) {
  curl_once();
  CurlHandle curl;
  if (curl.get() == nullptr) return std::string("failed to create the SMTP client");
  CURL* h = curl.get();

  char* escaped = curl_easy_escape(h, smtp_greeting_name().c_str(), 0);
  if (escaped == nullptr) return std::string("failed to build the SMTP address");
  std::string url = "smtp://" + settings.host + ":" + std::to_string(settings.port) + "/" + escaped;
  curl_free(escaped);

  CurlList rcpt;
  for (const auto& to : message.envelope_to) {
    if (!rcpt.append(to)) return std::string("failed to build the SMTP recipient list");
  }
  Upload upload{&message.bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const long secs = static_cast<long>(settings.timeout.count());

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp");
  // The local server only: no proxy from the environment, no TLS, no login.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, message.envelope_from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.bytes.size()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, secs);
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, secs);
  // Time-outs without SIGALRM: the daemon's signals stay its own.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (abandon != nullptr) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abandon_check);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(abandon));
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return {};
  std::string text = curl_easy_strerror(rc);
  if (errbuf[0] != '\0' && text != errbuf) text += ": " + std::string(errbuf);
  return text;
}

}  // namespace tessorim
