// SPDX-License-Identifier: Apache-2.0
// The MQTT sink: libmosquitto driven from this thread's own poll loop, so
// that the wake-up of a new row, the broker's socket and the reconnect's
// back-off are one wait. QoS 1: a row counts as delivered when the broker's
// PUBACK for it has come; rows go out in order, a window of them in flight.
#include <mosquitto.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <set>

#include "tools/relay/daemon.h"
#include "tools/relay/discovery.h"
#include "tools/relay/outbox.h"

namespace relay {
namespace {

constexpr int kWindow = 20;  // libmosquitto's own default of messages in flight

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class CMqttSink {
 public:
  CMqttSink(const CSettings& s, CShared* shared, int waker)
      : s_(s), shared_(shared), waker_(waker) {}

  void Run() {
    std::string err = box_.Open(s_.database);
    if (!err.empty()) {
      Say("mqtt: %s", err.c_str());
      return;
    }
    cursor_ = box_.Cursor("mqtt");
    confirmed_ = cursor_;
    sent_ = cursor_;
    mosq_ = mosquitto_new(s_.mqttClientId.c_str(), /*clean_session=*/false, this);
    if (!mosq_) {
      Say("mqtt: cannot make the MQTT client");
      return;
    }
    if (!Setup()) {
      mosquitto_destroy(mosq_);
      return;
    }
    while (!shared_->stop) Turn();
    if (connected_) {
      // A clean stop says offline itself (the broker sends the will only
      // when the connection is lost).
      int mid;
      std::string status = s_.mqttPrefix + "/status";
      mosquitto_publish(mosq_, &mid, status.c_str(), 7, "offline", 1, true);
      int64_t until = NowMs() + 2000;
      while (NowMs() < until && mosquitto_want_write(mosq_)) {
        mosquitto_loop_write(mosq_, 1);
      }
      mosquitto_disconnect(mosq_);
    }
    mosquitto_destroy(mosq_);
  }

 private:
  bool Setup() {
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(mosq_, kWindow);
    if (!s_.mqttUser.empty()) {
      std::string pw, err;
      if (!s_.mqttPasswordFile.empty()) {
        pw = ReadSecret("the MQTT password", s_.mqttPasswordFile, &err);
        if (!err.empty()) {
          Say("mqtt: %s (MQTT_PASSWORD_FILE)", err.c_str());
          box_.RecordError("mqtt", err);
          return false;
        }
      }
      mosquitto_username_pw_set(mosq_, s_.mqttUser.c_str(),
                                s_.mqttPasswordFile.empty() ? nullptr : pw.c_str());
    }
    if (!s_.mqttCaFile.empty()) {
      int rc =
          mosquitto_tls_set(mosq_, s_.mqttCaFile.c_str(), nullptr,
                            s_.mqttCertFile.empty() ? nullptr : s_.mqttCertFile.c_str(),
                            s_.mqttKeyFile.empty() ? nullptr : s_.mqttKeyFile.c_str(), nullptr);
      if (rc != MOSQ_ERR_SUCCESS) {
        std::string e = std::string(
                            "TLS setup failed (MQTT_CA_FILE, MQTT_CERT_FILE, "
                            "MQTT_KEY_FILE): ") +
                        mosquitto_strerror(rc);
        Say("mqtt: %s", e.c_str());
        box_.RecordError("mqtt", e);
        return false;
      }
      // The broker's name is checked against its certificate: never off.
      mosquitto_tls_insecure_set(mosq_, false);
    }
    std::string status = s_.mqttPrefix + "/status";
    mosquitto_will_set(mosq_, status.c_str(), 7, "offline", 1, true);
    mosquitto_connect_callback_set(
        mosq_, [](mosquitto*, void* me, int rc) { static_cast<CMqttSink*>(me)->OnConnect(rc); });
    mosquitto_disconnect_callback_set(
        mosq_, [](mosquitto*, void* me, int rc) { static_cast<CMqttSink*>(me)->OnDisconnect(rc); });
    mosquitto_publish_callback_set(
        mosq_, [](mosquitto*, void* me, int mid) { static_cast<CMqttSink*>(me)->OnPublish(mid); });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* me, const mosquitto_message* m) {
      static_cast<CMqttSink*>(me)->OnMessage(m);
    });
    return true;
  }

  void Fail(const std::string& what) {
    ++failures_;
    int64_t wait = BackoffMs(failures_, s_.mqttReconnectMax);
    nextAttempt_ = NowMs() + wait;
    if (what != lastError_) {
      Say("mqtt: %s; trying again in %.1f s (and on, backing off to %d s)", what.c_str(),
          wait / 1000.0, s_.mqttReconnectMax);
      box_.RecordError("mqtt", what);
      lastError_ = what;
    }
  }

  // What failed: the socket's own error (a connect refused or timed out
  // shows there, not in errno), else errno, else libmosquitto's word.
  std::string Why(int rc) {
    int e = socketError_ ? socketError_ : (rc == MOSQ_ERR_ERRNO ? errno : 0);
    if (e) return std::strerror(e);
    return rc == MOSQ_ERR_ERRNO ? "the connection failed (the system gave no reason)"
                                : mosquitto_strerror(rc);
  }

  std::string Unreachable(const std::string& why) {
    return "cannot reach the broker " + s_.mqttHost + ":" + std::to_string(s_.mqttPort) + ": " +
           why;
  }

  void Connect() {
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
      nextAttempt_ = NowMs() + 1000L * s_.timeoutSeconds;  // the CONNACK's bound
    } else {
      socketError_ = 0;
      Fail(Unreachable(Why(rc)));
    }
  }

  void OnConnect(int rc) {
    if (rc != 0) {
      Fail(std::string("the broker refused the connection: ") + mosquitto_connack_string(rc));
      mosquitto_disconnect(mosq_);
      return;
    }
    connected_ = true;
    failures_ = 0;
    if (!lastError_.empty()) Say("mqtt: connected to %s:%d", s_.mqttHost.c_str(), s_.mqttPort);
    lastError_.clear();
    box_.RecordOk("mqtt");
    Control(s_.mqttPrefix + "/status", "online", true);
    if (s_.discovery) {
      mosquitto_subscribe(mosq_, nullptr, (s_.discoveryPrefix + "/status").c_str(), 1);
    }
    announced_.clear();
    linkSent_.clear();
    pendingSent_.clear();
    Health(true);
  }

  void OnDisconnect(int rc) {
    bool was = connected_;
    connected_ = false;
    socketUp_ = false;
    if (shared_->stop) return;
    if (!was) {
      Fail(Unreachable(Why(rc)));
    } else {
      Fail(rc == 0 ? "the broker closed the connection" : "the connection to the broker was lost");
    }
  }

  void OnPublish(int mid) {
    auto it = inflight_.find(mid);
    if (it == inflight_.end()) return;  // a status, link or discovery message
    acked_.insert(it->second);
    inflight_.erase(it);
    // The cursor moves over the rows confirmed without a gap: a row counts
    // only when every row sent before it has counted too.
    int64_t c = confirmed_;
    while (!order_.empty() && acked_.count(order_.front())) {
      c = order_.front();
      acked_.erase(c);
      order_.pop_front();
    }
    confirmed_ = c;
  }

  // The cursor is written once per turn of the loop, for every PUBACK that
  // turn read: one synced commit for a window of rows, not one each. A
  // cursor lost to a crash only sends rows again (at least once).
  void SaveCursor() {
    if (confirmed_ == cursor_) return;
    std::string err = box_.SetCursor("mqtt", confirmed_);
    if (!err.empty()) {
      if (err != cursorError_) Say("mqtt: %s", err.c_str());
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
    if (force || NowMs() >= nextModules_) {
      knownModules_.clear();
      for (auto& m : box_.Modules()) knownModules_.insert(m);
      if (!s_.module.empty()) knownModules_.insert(s_.module);
      nextModules_ = NowMs() + 2000;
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
        Control(s_.mqttPrefix + "/" + m + "/link", state, true);
        linkSent_[m] = state;
      }
    }
    if (NowMs() >= nextPending_) {
      nextPending_ = NowMs() + 1000;
      for (const auto& m : modules) {
        int64_t n = box_.PendingOf(m, s_.sinks);
        auto it = pendingSent_.find(m);
        if (it == pendingSent_.end() || it->second != n) {
          Control(s_.mqttPrefix + "/" + m + "/pending", std::to_string(n), true);
          pendingSent_[m] = n;
        }
      }
    }
  }

  void Fill() {
    if (static_cast<int>(inflight_.size()) >= kWindow) return;
    std::string err;
    auto rows = box_.After(sent_, kWindow - static_cast<int>(inflight_.size()), &err);
    if (!err.empty()) {
      Say("mqtt: %s", err.c_str());
      return;
    }
    for (const auto& r : rows) {
      std::string topic =
          s_.mqttPrefix + "/" + r.module + (r.kind == "watchdog" ? "/watchdog" : "/event");
      int mid = 0;
      int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(r.json.size()),
                                 r.json.data(), 1, false);
      if (rc != MOSQ_ERR_SUCCESS) {
        Fail(std::string("cannot publish to ") + topic + ": " + mosquitto_strerror(rc));
        return;
      }
      inflight_[mid] = r.seq;
      order_.push_back(r.seq);
      sent_ = r.seq;
    }
  }

  void Turn() {
    int64_t now = NowMs();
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
    struct pollfd fds[2] = {{waker_, POLLIN, 0}, {-1, 0, 0}};
    int n = 1;
    int sock = socketUp_ ? mosquitto_socket(mosq_) : -1;
    if (sock >= 0) {
      fds[1] = {sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
      n = 2;
    }
    int64_t wait = 1000;
    if (!socketUp_) wait = std::min<int64_t>(wait, std::max<int64_t>(0, nextAttempt_ - NowMs()));
    poll(fds, n, static_cast<int>(wait));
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
        Fail(was ? "the connection to the broker was lost: " + why : Unreachable(why));
      }
    }
    SaveCursor();
  }

  const CSettings& s_;
  CShared* shared_;
  int waker_;
  COutbox box_;
  mosquitto* mosq_ = nullptr;
  bool socketUp_ = false;
  bool connected_ = false;
  bool everConnected_ = false;
  int failures_ = 0;
  int socketError_ = 0;
  int64_t nextAttempt_ = 0;
  std::string lastError_;
  int64_t cursor_ = 0;     // as written in the outbox
  int64_t confirmed_ = 0;  // every row up to it confirmed by the broker
  std::string cursorError_;
  int64_t sent_ = 0;  // handed to libmosquitto (it resends them after a reconnect)
  std::map<int, int64_t> inflight_;
  std::set<int64_t> acked_;
  std::deque<int64_t> order_;
  std::set<std::string> announced_;
  std::map<std::string, std::string> linkSent_;
  std::map<std::string, int64_t> pendingSent_;
  std::set<std::string> knownModules_;
  int64_t nextModules_ = 0;
  int64_t nextPending_ = 0;
};

}  // namespace

void RunMqttSink(const CSettings& settings, CShared* shared, int waker) {
  CMqttSink(settings, shared, waker).Run();
}

}  // namespace relay
