// SPDX-License-Identifier: Apache-2.0
// The webhook sink: each row POSTed in order, one at a time. 2xx is
// delivered; only an answer about the payload itself (400, 413, 415, 422)
// parks the row (said, counted, kept) and the next goes. Everything else
// (redirects, 401, 403, 404 and the other 4xx, 5xx, network errors, a
// secret file that cannot be read) is a trouble of the site's own making
// or of the moment: tried again with back-off, said at most once a minute,
// shown by status until a delivery mends it.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "tools/relay/json.h"
#include "tools/relay/outbox.h"
#include "tools/relay/say.h"
#include "tools/relay/settings.h"
#include "tools/relay/shared.h"
#include "tools/relay/sink.h"

namespace relay {
namespace {

std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::string Signature(const std::string& secret, const std::string& body) {
  std::string hex = "sha256=";
  char b[3];
  for (unsigned char c : Hmac(secret, body)) {
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  return hex;
}

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

// Padded RFC 4648 base64 only, as the receivers' libraries decode a
// secret: what does not encode back to the same text is refused, so that
// the relay never signs with a key the receiver reads otherwise.
bool FromBase64(const std::string& text, std::string* bytes) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = text.compare(text.size() - 2, 2, "==") == 0 ? 2 : text.back() == '=' ? 1 : 0;
  out.resize(n - pad);
  if (out.empty() || Base64(out) != text) return false;
  *bytes = std::move(out);
  return true;
}

// The Standard Webhooks key of the secret file's line: a `whsec_` secret
// is the base64 of the key, as the receivers' libraries take it; any
// other line is the key byte for byte (the key X-Signature has always
// used, whatever the line). False for a `whsec_` line that is not base64.
bool SigningKey(const std::string& secret, std::string* key) {
  static const std::string kPrefix = "whsec_";
  if (secret.compare(0, kPrefix.size(), kPrefix) != 0) {
    *key = secret;
    return true;
  }
  return FromBase64(secret.substr(kPrefix.size()), key);
}

// The event's id as its object carries it (fixed when it was stored): the
// same on every delivery, and what a receiver deduplicates on. A row
// without one (stored before ids were fixed) is named as it always was.
std::string EventId(const CRow& r) {
  if (!r.id.empty()) return r.id;
  const nlohmann::json o = nlohmann::json::parse(r.json, nullptr, false);
  if (o.is_object() && o.contains("id") && o["id"].is_string()) return o["id"].get<std::string>();
  return r.module + "-" + r.name;
}

// The Standard Webhooks headers: the time of this try is signed with the
// id and the body, so that a captured request is refused once it is older
// than the receiver's tolerance, and each retry carries a time of its own.
struct curl_slist* StandardWebhookHeaders(struct curl_slist* headers, const std::string& key,
                                          const std::string& id, const std::string& body) {
  std::string at = std::to_string(static_cast<long long>(std::time(nullptr)));
  std::string mac = Base64(Hmac(key, id + "." + at + "." + body));
  headers = curl_slist_append(headers, ("webhook-id: " + id).c_str());
  headers = curl_slist_append(headers, ("webhook-timestamp: " + at).c_str());
  return curl_slist_append(headers, ("webhook-signature: v1," + mac).c_str());
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// What the receiver (or curl) said to one POST.
struct CAnswer {
  CURLcode rc = CURLE_OK;
  std::string error;  // curl's words when rc is not CURLE_OK
  long status = 0;
  std::string location;  // where a 3xx points, resolved against the URL
};

// What a try came to: delivered, parked, or a trouble tried again. `cause`
// names the trouble stably (its words may vary from try to try).
struct CVerdict {
  enum Kind { kDelivered, kPark, kRetry } kind;
  std::string words;
  std::string cause;
};

// Answers about the payload itself: the same body will be refused however
// often it comes, so only these park the row.
bool RefusesThePayload(long status) {
  return status == 400 || status == 413 || status == 415 || status == 422;
}

// The words for an HTTP answer that is tried again, naming the setting to
// mend where the site can mend it. Every 4xx not about the payload is tried
// again: for an alarm a row kept waiting is safer than one parked for a
// fault the site will mend (a moved path, a token, a proxy's 405 or 409).
std::string RetriedAnswer(const CSettings& s, const CAnswer& a) {
  std::string code = std::to_string(a.status);
  if (a.status >= 300 && a.status < 400) {
    // Never followed: curl would turn the POST into a GET on a 302, and a
    // redirect elsewhere would take the token with it.
    if (a.location.empty())
      return "the webhook answers " + code + " (a redirect without a Location): check WEBHOOK_URL";
    return "the webhook redirects to " + a.location + " (" + code + "): set WEBHOOK_URL to it";
  }
  if (a.status == 401) {
    return "the webhook answers 401 (unauthorized): check WEBHOOK_TOKEN_FILE" +
           std::string(s.webhookTokenFile.empty() ? " (none is set)" : "");
  }
  if (a.status == 403) {
    return "the webhook answers 403 (forbidden): check WEBHOOK_TOKEN_FILE and the receiver's "
           "permissions for that token";
  }
  if (a.status == 404 || a.status == 405 || a.status == 410)
    return "the webhook answers " + code + " (no such endpoint for a POST): check WEBHOOK_URL";
  if (a.status == 408 || a.status == 429 || a.status >= 500)
    return "the webhook answers HTTP " + code + " (busy or failing): tried again";
  return "the webhook answers HTTP " + code +
         " (not about the payload): tried again; check WEBHOOK_URL and the receiver's log";
}

// curl's error with the setting that mends it, where one does.
std::string NetworkTrouble(const CSettings& s, const CAnswer& a) {
  switch (a.rc) {
    case CURLE_SSL_CACERT_BADFILE:
      return a.error + ": check WEBHOOK_CA_FILE" +
             std::string(s.webhookCaFile.empty() ? " (none is set: the system's CA bundle)" : "");
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
      return a.error + (s.webhookCaFile.empty()
                            ? ": set WEBHOOK_CA_FILE to the receiver's CA if it is a private one"
                            : ": check WEBHOOK_CA_FILE '" + s.webhookCaFile + "'");
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return a.error + ": check WEBHOOK_URL";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
      return "cannot reach the webhook: " + a.error +
             " (check WEBHOOK_URL and that the receiver runs)";
    default:
      return a.error;
  }
}

CVerdict Judge(const CSettings& s, const CRow& r, const CAnswer& a) {
  if (a.rc != CURLE_OK)
    return {CVerdict::kRetry, NetworkTrouble(s, a), "curl " + std::to_string(a.rc)};
  if (a.status >= 200 && a.status < 300) return {CVerdict::kDelivered, "", ""};
  if (RefusesThePayload(a.status)) {
    return {CVerdict::kPark,
            "HTTP " + std::to_string(a.status) + " for " + r.id +
                ": the receiver refuses the payload itself; parked, not tried again",
            ""};
  }
  return {CVerdict::kRetry, RetriedAnswer(s, a), "HTTP " + std::to_string(a.status)};
}

class CWebhookSink {
 public:
  CWebhookSink(const CSettings& s, CShared* shared, int waker)
      : s_(s),
        shared_(shared),
        waker_(waker),
        course_("webhook", s.webhookRetryMax, CRetryCourse::Said::kOnceAMinute) {}

  void Run() {
    // Neither can fail but for want of memory or descriptors, which may
    // come back: the thread waits for them rather than end while the relay
    // looks healthy.
    while (!shared_->stop && !Open()) Pause(course_.Failed());
    if (shared_->stop) return;
    course_.ForgetFailures();
    cursor_ = box_->Cursor("webhook");
    Connected(true);  // no trouble known until a try fails
    int64_t waitMs = 0;
    while (!shared_->stop) {
      if (waitMs > 0 || !Next(&waitMs)) waitMs = Pause(waitMs);
    }
    curl_easy_cleanup(curl_);
  }

 private:
  bool Open() {
    auto box = std::make_unique<COutbox>();
    std::string err = box->Open(s_.database);
    if (!err.empty()) {
      if (course_.Due("outbox")) Say(Level::kError, "webhook: %s; trying again", err.c_str());
      return false;
    }
    box_ = std::move(box);
    if (!curl_) curl_ = curl_easy_init();
    if (!curl_) {
      if (course_.Due("curl")) Say(Level::kError, "webhook: cannot set up libcurl; trying again");
      return false;
    }
    return true;
  }

  // Up to a second (or `waitMs`, when that is shorter) for a wake-up;
  // returns what is left of `waitMs`.
  int64_t Pause(int64_t waitMs) {
    struct pollfd fd = {waker_, POLLIN, 0};
    int64_t t = waitMs > 0 ? waitMs : 1000;
    int64_t start = MonotonicMs();
    poll(&fd, 1, static_cast<int>(std::min<int64_t>(t, 1000)));
    if (fd.revents & POLLIN) CShared::Drain(waker_);
    return waitMs > 0 ? std::max<int64_t>(0, waitMs - (MonotonicMs() - start)) : 0;
  }

  // Sends the next row; false when there is none. *waitMs set after a
  // failure that is tried again.
  bool Next(int64_t* waitMs) {
    std::string err;
    auto rows = box_->After(cursor_, 1, &err);
    if (!err.empty()) {
      Retry(err, "outbox", "", waitMs);
      return true;
    }
    if (rows.empty()) return false;
    const CRow& r = rows[0];
    std::string cause;
    err = ReadSecrets(&cause);
    if (!err.empty()) {
      Retry(err, cause, r.id, waitMs);
      return true;
    }
    CVerdict v = Judge(s_, r, Post(r));
    if (v.kind == CVerdict::kRetry) {
      Retry(v.words, v.cause, r.id, waitMs);
      return true;
    }
    if (v.kind == CVerdict::kPark) {
      // The receiver will not take this row, however often it comes: kept
      // in the outbox, counted by status, and the next row goes.
      Say(Level::kWarning, "webhook: %s", v.words.c_str());
      box_->Park("webhook", r.seq, v.words);
      box_->RecordError("webhook", v.words);
      troubled_ = false;
    }
    Advance(r.seq);
    Connected(true);
    if (v.kind == CVerdict::kDelivered) Mended();
    return true;
  }

  // The receiver as status shows it: connected while its last try was
  // answered (2xx, or a refusal of the payload), not while a trouble is
  // tried again; written only when that changes.
  void Connected(bool connected) {
    if (recorded_ == static_cast<int>(connected)) return;
    if (box_->RecordConnected("webhook", connected).empty()) recorded_ = connected;
  }

  // The secret files, read before every try: a file mended (or spoilt)
  // while the relay runs is taken at once. "" or the words of the trouble.
  std::string ReadSecrets(std::string* cause) {
    struct {
      const std::string& file;
      const char* what;
      const char* setting;
      std::string* into;
    } secrets[] = {
        {s_.webhookTokenFile, "the webhook token", "WEBHOOK_TOKEN_FILE", &token_},
        {s_.webhookSecretFile, "the webhook signing secret", "WEBHOOK_SECRET_FILE", &secret_},
    };
    for (auto& sec : secrets) {
      if (sec.file.empty()) continue;
      std::string err;
      *sec.into = ReadSecret(sec.what, sec.file, &err);
      if (!err.empty()) {
        *cause = sec.setting;
        return err + ": check " + sec.setting + "; nothing is sent until it can be read";
      }
    }
    if (!secret_.empty() && !SigningKey(secret_, &signingKey_)) {
      *cause = "WEBHOOK_SECRET_FILE";
      return "the webhook signing secret in '" + s_.webhookSecretFile +
             "' starts with whsec_ but the rest is not padded base64 (a Standard Webhooks secret "
             "is whsec_ and the base64 of its key; a line without whsec_ is the key as it "
             "stands): check WEBHOOK_SECRET_FILE; nothing is sent until it can be read";
    }
    return "";
  }

  // A trouble tried again: shown by status at once, said when it is new
  // and then once a minute while it lasts.
  void Retry(const std::string& words, const std::string& cause, const std::string& row,
             int64_t* waitMs) {
    *waitMs = course_.Failed();
    if (course_.Due(cause)) {
      Say(Level::kWarning,
          "webhook: %s; trying again in %.1f s (backing off to %d s; %s%s%d failed tries so far)",
          words.c_str(), *waitMs / 1000.0, s_.webhookRetryMax, row.empty() ? "" : "row ",
          row.empty() ? "" : (row + ", ").c_str(), course_.Failures());
    }
    // Every try, so that status tells the trouble still lasts.
    box_->RecordError("webhook", words);
    Connected(false);
    lastTrouble_ = words;
    troubled_ = true;
  }

  // A delivery after a trouble: said, and status no longer shows it.
  void Mended() {
    int failed = course_.Failures();
    if (course_.Mended()) {
      Say(Level::kInfo,
          "webhook: delivering again to %s after %d failed tries (the last trouble: %s)",
          s_.webhookUrl.c_str(), failed, lastTrouble_.c_str());
    }
    if (troubled_) box_->ClearError("webhook");
    troubled_ = false;
  }

  void Advance(int64_t seq) {
    std::string err = box_->SetCursor("webhook", seq);
    if (!err.empty()) {
      Say(Level::kError, "webhook: %s", err.c_str());
      return;
    }
    cursor_ = seq;
  }

  CAnswer Post(const CRow& r) {
    curl_easy_reset(curl_);
    struct curl_slist* headers = nullptr;
    std::string id = EventId(r);
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, ("Idempotency-Key: " + id).c_str());
    if (!secret_.empty()) {
      headers = curl_slist_append(headers, ("X-Signature: " + Signature(secret_, r.json)).c_str());
      headers = StandardWebhookHeaders(headers, signingKey_, id, r.json);
    }
    if (!token_.empty()) {
      headers = curl_slist_append(headers, ("Authorization: Bearer " + token_).c_str());
    }
    headers = curl_slist_append(headers, "Expect:");
    char errbuf[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl_, CURLOPT_URL, s_.webhookUrl.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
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
    CAnswer a;
    a.rc = curl_easy_perform(curl_);
    curl_slist_free_all(headers);
    if (a.rc != CURLE_OK) {
      a.error = errbuf[0] ? errbuf : curl_easy_strerror(a.rc);
    } else {
      curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &a.status);
      char* to = nullptr;
      if (curl_easy_getinfo(curl_, CURLINFO_REDIRECT_URL, &to) == CURLE_OK && to) a.location = to;
    }
    // The buffer is this frame's: curl must not write to it after the return.
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
    return a;
  }

  const CSettings& s_;
  CShared* shared_;
  int waker_;
  std::unique_ptr<COutbox> box_;
  CURL* curl_ = nullptr;
  std::string token_;
  std::string secret_;
  std::string signingKey_;  // the webhook-signature's key, from secret_
  int64_t cursor_ = 0;
  CRetryCourse course_;
  std::string lastTrouble_;
  bool troubled_ = false;  // status shows a trouble that a delivery mends
  int recorded_ = -1;      // the connection as the outbox has it (-1: not yet written)
};

void Run(const CSettings& settings, CShared* shared, int waker) {
  CWebhookSink(settings, shared, waker).Run();
}

}  // namespace

const CSinkEntry kWebhookEntry("webhook", Run);

}  // namespace relay
