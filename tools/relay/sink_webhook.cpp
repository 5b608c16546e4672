// SPDX-License-Identifier: Apache-2.0
// The webhook sink: each row POSTed in order, one at a time. 2xx is
// delivered; 408, 429, 5xx and network errors are tried again with
// back-off; any other answer parks the row (said, counted, kept) and the
// next goes.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>

#include <cstdio>

#include "tools/relay/daemon.h"
#include "tools/relay/outbox.h"

namespace relay {
namespace {

std::string Signature(const std::string& secret, const std::string& body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  std::string hex = "sha256=";
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", mac[i]);
    hex += b;
  }
  return hex;
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

class CWebhookSink {
 public:
  CWebhookSink(const CSettings& s, CShared* shared, int waker)
      : s_(s), shared_(shared), waker_(waker) {}

  void Run() {
    std::string err = box_.Open(s_.database);
    if (!err.empty()) {
      Say("webhook: %s", err.c_str());
      return;
    }
    if (!s_.webhookTokenFile.empty()) {
      token_ = ReadSecret("the webhook token", s_.webhookTokenFile, &err);
    }
    if (err.empty() && !s_.webhookSecretFile.empty()) {
      secret_ = ReadSecret("the webhook signing secret", s_.webhookSecretFile, &err);
    }
    if (!err.empty()) {
      Say("webhook: %s; the webhook sink does not run", err.c_str());
      box_.Cursor("webhook");
      box_.RecordError("webhook", err);
      return;
    }
    curl_ = curl_easy_init();
    if (!curl_) {
      Say("webhook: cannot set up libcurl");
      return;
    }
    cursor_ = box_.Cursor("webhook");
    int64_t waitMs = 0;
    while (!shared_->stop) {
      if (waitMs > 0 || !Next(&waitMs)) {
        struct pollfd fd = {waker_, POLLIN, 0};
        int64_t t = waitMs > 0 ? waitMs : 1000;
        int64_t start = Clock();
        poll(&fd, 1, static_cast<int>(std::min<int64_t>(t, 1000)));
        if (fd.revents & POLLIN) CShared::Drain(waker_);
        if (waitMs > 0) waitMs = std::max<int64_t>(0, waitMs - (Clock() - start));
      }
    }
    curl_easy_cleanup(curl_);
  }

 private:
  static int64_t Clock() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
  }

  // Sends the next row; false when there is none. *waitMs set after a
  // failure that is tried again.
  bool Next(int64_t* waitMs) {
    std::string err;
    auto rows = box_.After(cursor_, 1, &err);
    if (!err.empty()) {
      Say("webhook: %s", err.c_str());
      *waitMs = 1000;
      return true;
    }
    if (rows.empty()) return false;
    const CRow& r = rows[0];
    long status = 0;
    std::string fail = Post(r, &status);
    if (fail.empty() && status >= 200 && status < 300) {
      Advance(r.seq);
      if (failures_ > 0) Say("webhook: delivering again (%s)", s_.webhookUrl.c_str());
      failures_ = 0;
      lastError_.clear();
      return true;
    }
    bool retry = !fail.empty() || status == 408 || status == 429 || status >= 500 || status < 200;
    if (!retry) {
      // The receiver will not take this row, however often it comes: kept
      // in the outbox, counted by status, and the next row goes.
      std::string why = "HTTP " + std::to_string(status) + " for " + r.module + "-" + r.name +
                        ": parked, not tried again";
      Say("webhook: %s", why.c_str());
      box_.Park("webhook", r.seq, why);
      box_.RecordError("webhook", why);
      Advance(r.seq);
      return true;
    }
    std::string why = fail.empty() ? "HTTP " + std::to_string(status) : fail;
    ++failures_;
    *waitMs = BackoffMs(failures_, s_.webhookRetryMax);
    if (why != lastError_) {
      Say("webhook: %s for %s-%s; trying again in %.1f s (and on, backing off to %d s)",
          why.c_str(), r.module.c_str(), r.name.c_str(), *waitMs / 1000.0, s_.webhookRetryMax);
      box_.RecordError("webhook", why);
      lastError_ = why;
    }
    return true;
  }

  void Advance(int64_t seq) {
    std::string err = box_.SetCursor("webhook", seq);
    if (!err.empty()) {
      Say("webhook: %s", err.c_str());
      return;
    }
    cursor_ = seq;
  }

  std::string Post(const CRow& r, long* status) {
    curl_easy_reset(curl_);
    struct curl_slist* headers = nullptr;
    std::string id = r.module + "-" + r.name;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, ("Idempotency-Key: " + id).c_str());
    if (!secret_.empty()) {
      headers = curl_slist_append(headers, ("X-Signature: " + Signature(secret_, r.json)).c_str());
    }
    if (!token_.empty()) {
      headers = curl_slist_append(headers, ("Authorization: Bearer " + token_).c_str());
    }
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_URL, s_.webhookUrl.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, r.json.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.json.size()));
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, static_cast<long>(s_.timeoutSeconds));
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT,
                     static_cast<long>(std::min(5, s_.timeoutSeconds)));
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!s_.webhookCaFile.empty())
      curl_easy_setopt(curl_, CURLOPT_CAINFO, s_.webhookCaFile.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, "orvaldix-relay");
    CURLcode rc = curl_easy_perform(curl_);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) return curl_easy_strerror(rc);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, status);
    return "";
  }

  const CSettings& s_;
  CShared* shared_;
  int waker_;
  COutbox box_;
  CURL* curl_ = nullptr;
  std::string token_;
  std::string secret_;
  int64_t cursor_ = 0;
  int failures_ = 0;
  std::string lastError_;
};

}  // namespace

void RunWebhookSink(const CSettings& settings, CShared* shared, int waker) {
  CWebhookSink(settings, shared, waker).Run();
}

}  // namespace relay
