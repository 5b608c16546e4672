// SPDX-License-Identifier: Apache-2.0
// The MQTT sink: libmosquitto driven from this thread's own poll loop, so
// that the wake-up of a new row, the broker's socket and the reconnect's
// back-off are one wait. QoS 1: a row counts as delivered when the broker's
// PUBACK for it has come and does not refuse it; rows go out in order, a
// window of them in flight. MQTT 5 where the broker speaks it (a PUBACK can
// say "refused" only there), else 3.1.1.
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include "tools/relay/discovery.h"
#include "tools/relay/mqtt_reasons.h"
#include "tools/relay/outbox.h"
#include "tools/relay/say.h"
#include "tools/relay/settings.h"
#include "tools/relay/shared.h"
#include "tools/relay/sink.h"

namespace relay {
namespace {

constexpr int kWindow = 20;  // libmosquitto's own default of messages in flight
// MQTT 5 ends a session at the disconnect unless the CONNECT says how long
// it outlives it: this value is "never", as a 3.1.1 persistent session.
constexpr uint32_t kSessionNeverExpires = 0xFFFFFFFF;

// A file that a setting names, checked before each try so that its absence
// is said as such (libmosquitto only says "invalid arguments").
std::string Unreadable(const char* key, const std::string& file) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string("cannot read ") + key + "='" + file + "': " + std::strerror(errno);
  struct stat st;
  bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return regular ? "" : std::string(key) + "='" + file + "' is not a file";
}

// A row handed to libmosquitto, with what its refusal is said with.
struct CInflight {
  int64_t seq = 0;
  std::string id;
  std::string topic;
  size_t bytes = 0;
};

std::string RowId(const CRow& r) { return Shortened(r.id); }

class CMqttSink {
 public:
  CMqttSink(const CSettings& s, CShared* shared, int waker)
      : s_(s),
        shared_(shared),
        waker_(waker),
        connection_("mqtt", s.mqttReconnectMax, CRetryCourse::Said::kWhenNew),
        rows_("mqtt", s.mqttReconnectMax, CRetryCourse::Said::kWhenNew) {}

  void Run() {
    if (!Start()) return;
    while (!shared_->stop) Turn();
    if (connected_) {
      // A clean stop says offline itself (the broker sends the will only
      // when the connection is lost).
      int mid;
      std::string status = StatusTopic(s_);
      mosquitto_publish(mosq_, &mid, status.c_str(), 7, "offline", 1, true);
      int64_t until = MonotonicMs() + 2000;
      while (MonotonicMs() < until && mosquitto_want_write(mosq_)) {
        mosquitto_loop_write(mosq_, 1);
      }
      mosquitto_disconnect(mosq_);
    }
    if (probeFd_ >= 0) close(probeFd_);
    mosquitto_destroy(mosq_);
  }

 private:
  // The outbox and the client, said and tried again until they are there:
  // the thread ends with the relay, never before. False on a stop.
  bool Start() {
    CRetryCourse start("mqtt", s_.mqttReconnectMax, CRetryCourse::Said::kWhenNew);
    while (!shared_->stop) {
      std::string err = Make();
      if (err.empty()) return true;
      int64_t wait = start.Failed();
      if (start.Due(err)) start.SayTryingAgain(Level::kError, err, wait);
      Pause(wait);
    }
    return false;
  }

  std::string Make() {
    box_ = std::make_unique<COutbox>();
    std::string err = box_->Open(s_.database);
    if (!err.empty()) return err;
    cursor_ = box_->Cursor("mqtt");
    confirmed_ = cursor_;
    sent_ = cursor_;
    mosq_ = mosquitto_new(s_.mqttClientId.c_str(), /*clean_session=*/false, this);
    if (!mosq_) {
      err = std::string("cannot make the MQTT client (MQTT_CLIENT_ID='") + s_.mqttClientId +
            "'): " + std::strerror(errno);
      box_->RecordError("mqtt", err);
      return err;
    }
    Setup();
    return "";
  }

  // Waits `ms`, or less on a stop.
  void Pause(int64_t ms) {
    int64_t end = MonotonicMs() + ms;
    while (!shared_->stop && MonotonicMs() < end) {
      struct pollfd fd = {waker_, POLLIN, 0};
      poll(&fd, 1, static_cast<int>(std::clamp<int64_t>(end - MonotonicMs(), 0, 1000)));
      if (fd.revents & POLLIN) CShared::Drain(waker_);
    }
  }

  void Setup() {
    UseProtocol(true);
    mosquitto_max_inflight_messages_set(mosq_, kWindow);
    std::string status = StatusTopic(s_);
    mosquitto_will_set(mosq_, status.c_str(), 7, "offline", 1, true);
    mosquitto_connect_v5_callback_set(
        mosq_, [](mosquitto*, void* me, int rc, int flags, const mosquitto_property*) {
          static_cast<CMqttSink*>(me)->OnConnect(rc, flags);
        });
    mosquitto_disconnect_v5_callback_set(
        mosq_, [](mosquitto*, void* me, int rc, const mosquitto_property*) {
          static_cast<CMqttSink*>(me)->OnDisconnect(rc);
        });
    mosquitto_publish_v5_callback_set(
        mosq_, [](mosquitto*, void* me, int mid, int reason, const mosquitto_property*) {
          static_cast<CMqttSink*>(me)->OnPublish(mid, reason);
        });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* me, const mosquitto_message* m) {
      static_cast<CMqttSink*>(me)->OnMessage(m);
    });
  }

  // MQTT 5 with the session's expiry in its CONNECT, or 3.1.1. libmosquitto
  // takes CONNECT properties only in its blocking connect, which keeps them
  // for every later connect before it looks at its host: called without a
  // host it stores them (or, given none, drops them) and returns at once,
  // and the asynchronous connects send them.
  void UseProtocol(bool v5) {
    v5_ = v5;
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                         v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_property* props = nullptr;
    if (v5) {
      mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, kSessionNeverExpires);
    }
    mosquitto_connect_bind_v5(mosq_, nullptr, s_.mqttPort, s_.mqttKeepalive, nullptr, props);
    mosquitto_property_free_all(&props);
  }

  // The secret and the TLS files, read again before each try: a file
  // mended while the relay runs counts at the next. "" or what is wrong.
  std::string Credentials() {
    if (!s_.mqttUser.empty()) {
      std::string pw, err;
      if (!s_.mqttPasswordFile.empty()) {
        pw = ReadSecret("the MQTT password", s_.mqttPasswordFile, &err);
        if (!err.empty()) return err + " (MQTT_PASSWORD_FILE)";
      }
      mosquitto_username_pw_set(mosq_, s_.mqttUser.c_str(),
                                s_.mqttPasswordFile.empty() ? nullptr : pw.c_str());
    }
    if (s_.mqttCaFile.empty()) return "";
    const std::pair<const char*, const std::string*> files[] = {
        {"MQTT_CA_FILE", &s_.mqttCaFile},
        {"MQTT_CERT_FILE", &s_.mqttCertFile},
        {"MQTT_KEY_FILE", &s_.mqttKeyFile}};
    for (const auto& [key, file] : files) {
      if (std::string e = file->empty() ? "" : Unreadable(key, *file); !e.empty()) return e;
    }
    int rc = mosquitto_tls_set(mosq_, s_.mqttCaFile.c_str(), nullptr,
                               s_.mqttCertFile.empty() ? nullptr : s_.mqttCertFile.c_str(),
                               s_.mqttKeyFile.empty() ? nullptr : s_.mqttKeyFile.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      return std::string("TLS setup failed (MQTT_CA_FILE, MQTT_CERT_FILE, MQTT_KEY_FILE): ") +
             mosquitto_strerror(rc);
    }
    // The broker's name is checked against its certificate: never off.
    mosquitto_tls_insecure_set(mosq_, false);
    return "";
  }

  // A try failed: said (once while the cause stays the same) and recorded
  // for status, the next try after a back-off. The first cause of a try is
  // its cause: the close that follows a refused login says nothing new.
  void Fail(const std::string& what, int connectErrno = 0) {
    if (tryFailed_) return;
    tryFailed_ = true;
    int64_t wait = connection_.Failed();
    if (StartProbing(connectErrno)) {
      // The probe finds the broker's return within a second; a full try
      // between stays at the cap, in case the probe is misled.
      wait = connection_.WaitAfter(64);
    }
    nextAttempt_ = MonotonicMs() + wait;
    if (connection_.Due(what)) {
      connection_.SayTryingAgain(Level::kWarning, what, wait);
      box_->RecordError("mqtt", what);
    }
  }

  // What failed: the socket's own error (a connect refused or timed out
  // shows there, not in errno), else errno, else libmosquitto's word.
  std::string Why(int rc) {
    if (rc == MOSQ_ERR_EAI) return "the name " + s_.mqttHost + " is not found";
    int e = socketError_ ? socketError_ : (rc == MOSQ_ERR_ERRNO ? errno : 0);
    if (e) return std::strerror(e);
    return rc == MOSQ_ERR_ERRNO ? "the connection failed (the system gave no reason)"
                                : mosquitto_strerror(rc);
  }

  int ConnectErrno(int rc) const {
    return socketError_ ? socketError_ : (rc == MOSQ_ERR_ERRNO ? errno : 0);
  }

  // While the broker's port does not take a TCP connection (refused, or no
  // route), a TCP connect to it alone once a second, nothing sent: a
  // broker that comes back is tried at once, not at the end of a back-off
  // of up to MQTT_RECONNECT_MAX; a broker that is there but refuses (a
  // login, TLS) is tried with the back-off alone. True when probing.
  bool StartProbing(int connectErrno) {
    probing_ = false;
    switch (connectErrno) {
      case ECONNREFUSED:
      case ETIMEDOUT:
      case EHOSTUNREACH:
      case ENETUNREACH:
      case EHOSTDOWN:
      case ENETDOWN:
        break;
      default:
        return false;
    }
    if (probeAddrLen_ == 0) {
      struct addrinfo hints = {}, *found = nullptr;
      hints.ai_socktype = SOCK_STREAM;
      std::string port = std::to_string(s_.mqttPort);
      if (getaddrinfo(s_.mqttHost.c_str(), port.c_str(), &hints, &found) != 0 || !found) {
        return false;
      }
      std::memcpy(&probeAddr_, found->ai_addr, found->ai_addrlen);
      probeAddrLen_ = found->ai_addrlen;
      freeaddrinfo(found);
    }
    if (!probing_) awaySince_ = MonotonicMs();
    probing_ = true;
    nextProbe_ = MonotonicMs() + kProbeEveryMs;
    return true;
  }

  // A probe started when due; its answer taken when its socket is ready.
  void Probe(bool ready) {
    int64_t now = MonotonicMs();
    if (probeFd_ >= 0 && (ready || now >= probeStarted_ + kProbeEveryMs)) {
      int err = ETIMEDOUT;
      socklen_t len = sizeof err;
      if (ready) getsockopt(probeFd_, SOL_SOCKET, SO_ERROR, &err, &len);
      close(probeFd_);
      probeFd_ = -1;
      if (err == 0 && probing_ && !socketUp_) {
        Say(Level::kInfo,
            "mqtt: the broker %s:%d takes connections again after %.1f s; connecting now "
            "(the next full try was due in %.1f s)",
            s_.mqttHost.c_str(), s_.mqttPort, (now - awaySince_) / 1000.0,
            std::max<int64_t>(0, nextAttempt_ - now) / 1000.0);
        probing_ = false;
        nextAttempt_ = now;
        return;
      }
      nextProbe_ = now + kProbeEveryMs;
    }
    if (probeFd_ >= 0 || !probing_ || socketUp_ || now < nextProbe_) return;
    probeFd_ = socket(probeAddr_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    probeStarted_ = now;
    if (probeFd_ >= 0 &&
        connect(probeFd_, reinterpret_cast<sockaddr*>(&probeAddr_), probeAddrLen_) != 0 &&
        errno != EINPROGRESS) {
      close(probeFd_);
      probeFd_ = -1;
      nextProbe_ = now + kProbeEveryMs;
    }
  }

  std::string Unreachable(const std::string& why) {
    return "cannot reach the broker " + s_.mqttHost + ":" + std::to_string(s_.mqttPort) + ": " +
           why + " (MQTT_HOST, MQTT_PORT; is the broker running?)";
  }

  void Connect() {
    tryFailed_ = false;
    socketError_ = 0;
    if (std::string err = Credentials(); !err.empty()) {
      Fail(err);
      return;
    }
    // Without waiting for the TCP handshake: a broker that drops the SYN
    // must not hold the thread (and a stop) for the system's connect
    // time-out. The poll loop sees the socket come up, the CONNACK's bound
    // below covers one that never does.
    int rc = everConnected_ ? mosquitto_reconnect_async(mosq_)
                            : mosquitto_connect_async(mosq_, s_.mqttHost.c_str(), s_.mqttPort,
                                                      s_.mqttKeepalive);
    if (rc == MOSQ_ERR_SUCCESS) {
      everConnected_ = true;
      socketUp_ = true;
      nextAttempt_ = MonotonicMs() + 1000L * s_.timeoutSeconds;  // the CONNACK's bound
    } else {
      Fail(Unreachable(Why(rc)), ConnectErrno(rc));
    }
  }

  void OnConnect(int rc, int flags) {
    if (rc != 0) {
      Refused(rc);
      return;
    }
    connected_ = true;
    tryFailed_ = false;
    probing_ = false;
    probeAddrLen_ = 0;  // resolved again at the next outage
    if (connection_.Mended()) {
      Say(Level::kInfo, "mqtt: connected to %s:%d (MQTT %s)", s_.mqttHost.c_str(), s_.mqttPort,
          v5_ ? "5" : "3.1.1");
    }
    box_->RecordOk("mqtt");
    Session((flags & 1) != 0);
    Control(StatusTopic(s_), "online", true);
    if (s_.discovery) {
      mosquitto_subscribe(mosq_, nullptr, (s_.discoveryPrefix + "/status").c_str(), 1);
    }
    announced_.clear();
    linkSent_.clear();
    pendingSent_.clear();
    Health(true);
  }

  // The CONNACK refused the connection.
  void Refused(int rc) {
    mosquitto_disconnect(mosq_);
    socketUp_ = false;
    if (v5_ && ProtocolRefused(rc, true)) {
      Say(Level::kWarning,
          "mqtt: the broker %s:%d does not speak MQTT 5; speaking MQTT 3.1.1, in which a broker "
          "cannot say that it refused a message",
          s_.mqttHost.c_str(), s_.mqttPort);
      UseProtocol(false);
      tryFailed_ = true;  // this try has said all it has to say
      nextAttempt_ = MonotonicMs();
      return;
    }
    Fail(ConnackWords(rc, v5_, s_));
  }

  void OnDisconnect(int rc) {
    bool was = connected_;
    connected_ = false;
    socketUp_ = false;
    if (shared_->stop) return;
    if (!was) {
      Fail(Unreachable(Why(rc)), ConnectErrno(rc));
    } else if (v5_ && rc >= kMqttRefused) {
      // An MQTT 5 DISCONNECT from the broker carries its reason.
      Fail(std::string("the broker closed the connection: ") + mosquitto_reason_string(rc));
    } else {
      Fail(rc == 0 ? "the broker closed the connection" : "the connection to the broker was lost");
    }
  }

  std::string SessionKey() const {
    // A row of its own beside the sinks' cursors (none lists it): the
    // session of this client id at this broker existed once.
    return "mqtt session " + s_.mqttClientId + "@" + s_.mqttHost + ":" +
           std::to_string(s_.mqttPort);
  }

  // The CONNACK's "session present". A persistent session that comes back
  // new means the broker lost its state (a restart without persistence),
  // and with it the messages it held for subscribers that were away.
  void Session(bool present) {
    bool existed = sessionSeen_ || box_->Cursor(SessionKey()) != 0;
    if (!present && existed) {
      Say(Level::kWarning,
          "mqtt: the session of client id %s at the broker %s:%d came back new: the broker "
          "lost its state, and with it what it held for subscribers that were away (give it "
          "`persistence true` in mosquitto.conf); %s",
          s_.mqttClientId.c_str(), s_.mqttHost.c_str(), s_.mqttPort,
          s_.mqttRedeliverSeconds > 0
              ? ("delivering again the rows added in the last " +
                 std::to_string(s_.mqttRedeliverSeconds) + " s (MQTT_REDELIVER_SECONDS)")
                    .c_str()
              : "MQTT_REDELIVER_SECONDS=0: nothing is delivered again");
      if (s_.mqttRedeliverSeconds > 0) {
        Restart(std::min(FirstWithin(WallNow() - s_.mqttRedeliverSeconds), confirmed_));
      }
    }
    if (!sessionSeen_) sessionSeen_ = box_->SetCursor(SessionKey(), 1).empty();
  }

  // The cursor before the first row added at `since` or later: rows are
  // numbered in the order they came, so their times rise with the number.
  // A row that cannot be read counts as within (sent again rather than
  // lost).
  int64_t FirstWithin(int64_t since) {
    int64_t lo = 0, hi = confirmed_;
    while (lo < hi) {
      int64_t mid = lo + (hi - lo) / 2;
      std::string err;
      auto rows = box_->After(mid, 1, &err);
      if (!err.empty() || rows.empty() || rows[0].added >= since) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  }

  // Every row after `cursor` goes (again); what is in flight now is
  // forgotten (a late PUBACK for it counts for nothing).
  void Restart(int64_t cursor) {
    inflight_.clear();
    acked_.clear();
    order_.clear();
    confirmed_ = cursor;
    sent_ = cursor;
  }

  void OnPublish(int mid, int reason) {
    auto it = inflight_.find(mid);
    if (it == inflight_.end()) return;  // a status, link or discovery message
    CInflight m = it->second;
    inflight_.erase(it);
    if (reason < kMqttRefused) {
      if (rows_.Mended()) Say(Level::kInfo, "mqtt: the broker takes the rows again");
      Done(m.seq);
      return;
    }
    CPubackVerdict v = PubackVerdict(reason, m.topic, m.bytes, s_);
    std::string words = "the broker refused " + m.id + ": " + v.words;
    if (v.park) {
      Park(m.seq, words);
      Done(m.seq);
    } else {
      RetryLater(words, /*again=*/true);
    }
  }

  // The row is done with: confirmed, or parked. The cursor moves over the
  // rows done without a gap: a row counts only when every row sent before
  // it has counted too.
  void Done(int64_t seq) {
    acked_.insert(seq);
    int64_t c = confirmed_;
    while (!order_.empty() && acked_.count(order_.front())) {
      c = order_.front();
      acked_.erase(c);
      order_.pop_front();
    }
    confirmed_ = c;
  }

  // A row that no try would get through: kept in the outbox, counted by
  // status, said, and the next row goes.
  void Park(int64_t seq, const std::string& words) {
    std::string why = words + ": parked, not tried again";
    Say(Level::kWarning, "mqtt: %s", why.c_str());
    if (std::string err = box_->Park("mqtt", seq, why); !err.empty())
      Say(Level::kError, "mqtt: %s", err.c_str());
    box_->RecordError("mqtt", why);
  }

  // A refusal of the moment: no row goes for a back-off; `again`: the rows
  // from the last confirmed one on go again then, in order.
  void RetryLater(const std::string& words, bool again) {
    int64_t wait = rows_.Failed();
    pauseUntil_ = MonotonicMs() + wait;
    if (again) Restart(confirmed_);
    if (rows_.Due(words)) {
      rows_.SayTryingAgain(Level::kWarning, words, wait);
      box_->RecordError("mqtt", words);
    }
  }

  // The cursor is written once per turn of the loop, for every PUBACK that
  // turn read: one synced commit for a window of rows, not one each. A
  // cursor lost to a crash only sends rows again (at least once).
  void SaveCursor() {
    if (confirmed_ == cursor_) return;
    std::string err = box_->SetCursor("mqtt", confirmed_);
    if (!err.empty()) {
      if (err != cursorError_) Say(Level::kError, "mqtt: %s", err.c_str());
      cursorError_ = err;
      return;
    }
    cursorError_.clear();
    cursor_ = confirmed_;
  }

  void OnMessage(const mosquitto_message* m) {
    std::string topic = m->topic ? m->topic : "";
    std::string payload(static_cast<const char*>(m->payload), m->payloadlen);
    if (s_.discovery && topic == s_.discoveryPrefix + "/status" && payload == "online") {
      // Home Assistant came (back): it reads the retained documents, but
      // one that a broker without persistence lost is sent again.
      announced_.clear();
    }
  }

  void Control(const std::string& topic, const std::string& payload, bool retain) {
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), 1, retain);
  }

  // The retained health: the link of every module, the rows not yet
  // delivered, the discovery documents.
  void Health(bool force) {
    uint64_t gen;
    auto links = shared_->Links(&gen);
    std::set<std::string> modules;
    for (auto& [m, on] : links) modules.insert(m);
    if (force || MonotonicMs() >= nextModules_) {
      knownModules_.clear();
      for (auto& m : box_->Modules()) knownModules_.insert(m);
      if (!s_.module.empty()) knownModules_.insert(s_.module);
      nextModules_ = MonotonicMs() + 2000;
      nextPending_ = 0;
    }
    for (auto& m : knownModules_) modules.insert(m);
    modules.erase("unknown");
    for (const auto& m : modules) {
      if (s_.discovery && !announced_.count(m)) {
        Control(DiscoveryTopic(s_, m), DiscoveryDocument(s_, m), true);
        announced_.insert(m);
      }
      auto it = links.find(m);
      std::string state = (it != links.end() && it->second) ? "ON" : "OFF";
      if (linkSent_[m] != state) {
        Control(ModuleTopic(s_, m, "link"), state, true);
        linkSent_[m] = state;
      }
    }
    if (MonotonicMs() >= nextPending_) {
      nextPending_ = MonotonicMs() + 1000;
      for (const auto& m : modules) {
        int64_t n = box_->PendingOf(m, s_.sinks);
        auto it = pendingSent_.find(m);
        if (it == pendingSent_.end() || it->second != n) {
          Control(ModuleTopic(s_, m, "pending"), std::to_string(n), true);
          pendingSent_[m] = n;
        }
      }
    }
  }

  void Fill() {
    if (MonotonicMs() < pauseUntil_ || static_cast<int>(inflight_.size()) >= kWindow) return;
    std::string err;
    auto rows = box_->After(sent_, kWindow - static_cast<int>(inflight_.size()), &err);
    if (!err.empty()) {
      Say(Level::kError, "mqtt: %s", err.c_str());
      return;
    }
    for (const auto& r : rows) {
      std::string topic = ModuleTopic(s_, r.module, r.kind == "watchdog" ? "watchdog" : "event");
      int mid = 0;
      int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(r.json.size()),
                                    r.json.data(), 1, false, nullptr);
      if (rc == MOSQ_ERR_SUCCESS) {
        inflight_[mid] = {r.seq, RowId(r), topic, r.json.size()};
      }
      std::string why = rc == MOSQ_ERR_SUCCESS ? "" : PublishRefusal(rc, topic, r.json.size());
      if (rc != MOSQ_ERR_SUCCESS && why.empty()) {
        RetryLater("cannot publish to " + Shortened(topic) + ": " + mosquitto_strerror(rc),
                   /*again=*/false);
        return;
      }
      order_.push_back(r.seq);
      sent_ = r.seq;
      if (!why.empty()) {
        Park(r.seq, "cannot publish " + RowId(r) + ": " + why);
        Done(r.seq);
      }
    }
  }

  void Turn() {
    int64_t now = MonotonicMs();
    if (!socketUp_ && now >= nextAttempt_) Connect();
    if (socketUp_ && !connected_ && now >= nextAttempt_) {
      // Connected at TCP level, but no CONNACK within the time-out.
      mosquitto_disconnect(mosq_);
      socketUp_ = false;
      Fail("no answer (CONNACK) from the broker within " + std::to_string(s_.timeoutSeconds) +
           " s");
    }
    if (connected_) {
      Health(false);
      Fill();
    }
    Probe(false);
    struct pollfd fds[3] = {{waker_, POLLIN, 0}, {-1, 0, 0}, {probeFd_, POLLOUT, 0}};
    int n = 1;
    int sock = socketUp_ ? mosquitto_socket(mosq_) : -1;
    if (sock >= 0) {
      fds[1] = {sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
      n = 2;
    }
    int64_t wait = 1000;
    if (!socketUp_)
      wait = std::min<int64_t>(wait, std::max<int64_t>(0, nextAttempt_ - MonotonicMs()));
    if (connected_ && pauseUntil_ > MonotonicMs())
      wait = std::min<int64_t>(wait, pauseUntil_ - MonotonicMs());
    if (probing_) wait = std::min<int64_t>(wait, std::max<int64_t>(0, nextProbe_ - MonotonicMs()));
    poll(fds, 3, static_cast<int>(wait));
    if (probeFd_ >= 0 && fds[2].revents) Probe(true);
    if (fds[0].revents & POLLIN) CShared::Drain(waker_);
    if (socketUp_ && n == 2) {
      socketError_ = 0;
      if (fds[1].revents & (POLLERR | POLLHUP)) {
        socklen_t len = sizeof socketError_;
        getsockopt(sock, SOL_SOCKET, SO_ERROR, &socketError_, &len);
      }
      int rc = MOSQ_ERR_SUCCESS;
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(mosq_, 1);
      if (rc == MOSQ_ERR_SUCCESS && socketUp_ && mosquitto_want_write(mosq_)) {
        rc = mosquitto_loop_write(mosq_, 1);
      }
      if (rc == MOSQ_ERR_SUCCESS && socketUp_) rc = mosquitto_loop_misc(mosq_);
      if (rc != MOSQ_ERR_SUCCESS && socketUp_) {
        // The callback may not have run (a read error without DISCONNECT).
        std::string why = Why(rc);
        bool was = connected_;
        connected_ = false;
        socketUp_ = false;
        if (was) {
          Fail("the connection to the broker was lost: " + why);
        } else {
          Fail(Unreachable(why), ConnectErrno(rc));
        }
      }
    }
    SaveCursor();
    RecordConnected();
  }

  // The connection as status shows it: written when it changed in this
  // turn (a CONNACK, a loss, a refusal), once a turn at most.
  void RecordConnected() {
    if (recorded_ == static_cast<int>(connected_)) return;
    if (box_->RecordConnected("mqtt", connected_).empty()) recorded_ = connected_;
  }

  const CSettings& s_;
  CShared* shared_;
  int waker_;
  std::unique_ptr<COutbox> box_;
  mosquitto* mosq_ = nullptr;
  bool v5_ = true;
  bool socketUp_ = false;
  bool connected_ = false;
  bool everConnected_ = false;
  int recorded_ = -1;       // the connection as the outbox has it (-1: not yet written)
  bool tryFailed_ = false;  // this try's cause is said
  bool sessionSeen_ = false;
  CRetryCourse connection_;  // the tries to connect
  int socketError_ = 0;
  int64_t nextAttempt_ = 0;
  static constexpr int64_t kProbeEveryMs = 1000;
  bool probing_ = false;
  int probeFd_ = -1;
  int64_t nextProbe_ = 0, probeStarted_ = 0, awaySince_ = 0;
  struct sockaddr_storage probeAddr_ = {};
  socklen_t probeAddrLen_ = 0;  // 0: not resolved yet
  CRetryCourse rows_;           // the rows the broker refused for the moment
  int64_t pauseUntil_ = 0;      // no row goes before (a refusal of the moment)
  int64_t cursor_ = 0;          // as written in the outbox
  int64_t confirmed_ = 0;       // every row up to it confirmed by the broker, or parked
  std::string cursorError_;
  int64_t sent_ = 0;  // handed to libmosquitto (it resends them after a reconnect)
  std::map<int, CInflight> inflight_;
  std::set<int64_t> acked_;
  std::deque<int64_t> order_;
  std::set<std::string> announced_;
  std::map<std::string, std::string> linkSent_;
  std::map<std::string, int64_t> pendingSent_;
  std::set<std::string> knownModules_;
  int64_t nextModules_ = 0;
  int64_t nextPending_ = 0;
};

void Run(const CSettings& settings, CShared* shared, int waker) {
  CMqttSink(settings, shared, waker).Run();
}

}  // namespace

const CSinkEntry kMqttEntry("mqtt", Run);

}  // namespace relay
