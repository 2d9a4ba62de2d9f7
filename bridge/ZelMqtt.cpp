/*
 * Wraps one libmosquitto client and hands what its network thread reports to the owner's Events.
 * Start makes the client, sets its options and the will, and only then begins connecting and
 * starts the thread, because the options and the will must be in place when CONNECT is sent. The
 * static callbacks get the object back from the user pointer given to mosquitto_new. After a lost
 * session OnDisconnect fetches a new will for the next attempt, and Stop ends the cycle.
 */
#include "bridge/ZelMqtt.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <charconv>

namespace zel::bridge {
namespace {

// libmosquitto wants its global set-up once per process, before any client.
void InitLibraryOnce() {
    // The initialiser of a local static runs once, even when several threads arrive together, so
    // each Start may call this.
    static const int done = mosquitto_lib_init();
    (void)done;
}

// Owns a property list.
struct Properties {
    // Null is an empty list, both for the functions that add to it and for the one that frees it.
    mosquitto_property* list = nullptr;
    ~Properties() { mosquitto_property_free_all(&list); }
};

}  // namespace

// Fills only host and port, and only on success; on failure *out is as it was and *why holds the
// reason.
bool ParseBrokerUrl(std::string_view url, BrokerOptions* out, std::string* why) {
    std::string_view rest;
    bool tls = false;
    if (url.starts_with("mqtt://")) {
        rest = url.substr(7);
    } else if (url.starts_with("mqtts://")) {
        rest = url.substr(8);
        tls = true;
    } else {
        *why = "the broker must be mqtt://HOST:PORT or mqtts://HOST:PORT, not '" +
               std::string(url) + "'";
        return false;
    }
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    int port = tls ? 8883 : 1883;
    std::string_view host = rest, digits;
    const bool bracketed = rest.starts_with("[");
    if (bracketed) {  // [IPv6]:PORT
        // "[::1]:1884" has its ']' at 4, so the host is the 3 characters "::1" and the digits are
        // "1884". Without a ']' the host comes out empty and is refused below.
        const size_t close = rest.find(']');
        host = rest.substr(1, close == std::string_view::npos ? 0 : close - 1);
        if (close != std::string_view::npos && rest.substr(close + 1).starts_with(":"))
            digits = rest.substr(close + 2);
    } else if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        digits = rest.substr(colon + 1);
        // Empty digits mean "use the default port". A colon with nothing after it is not that
        // case, so "?" stands in and makes the number parse fail.
        if (digits.empty()) digits = "?";
    }
    if (!digits.empty()) {
        // The parse must end at the last character: "1883x" stops at the 'x' and is refused. A
        // number too large for an int is reported through r.ec.
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || port < 1 ||
            port > 65535) {
            *why = "the broker's port must be 1 to 65535, not '" + std::string(digits) + "'";
            return false;
        }
    }
    // Colons are part of a bracketed address. Outside brackets only the last colon was split off,
    // so one still in the host, as in an IPv6 address without brackets, is refused.
    if (host.empty() ||
        host.find_first_of(bracketed ? "/?#@[]" : "/?#@[]:") != std::string_view::npos) {
        *why = "the broker URL '" + std::string(url) + "' names no host";
        return false;
    }
    out->host = std::string(host);
    out->port = port;
    return true;
}

MqttClient::MqttClient(BrokerOptions options, Events events)
    : options_(std::move(options)), events_(std::move(events)), mosq_(nullptr, mosquitto_destroy) {}

// The thread must have ended before the members go, since its callbacks use this object and its
// events_.
MqttClient::~MqttClient() {
    Stop();
}

std::string MqttClient::ErrorText(int rc) {
    return mosquitto_strerror(rc);
}

// Asks the owner for a will each time, so that each session can have its own; without a nextWill
// there is none and that is a success. libmosquitto copies topic and payload, so the local may go.
// why may be null here.
bool MqttClient::SetWill(std::string* why) {
    if (!events_.nextWill) return true;
    const Will will = events_.nextWill();
    const int rc =
        mosquitto_will_set(mosq_.get(), will.topic.c_str(), static_cast<int>(will.payload.size()),
                           will.payload.data(), will.qos, will.retain);
    if (rc != MOSQ_ERR_SUCCESS && why) *why = "the last will: " + ErrorText(rc);
    return rc == MOSQ_ERR_SUCCESS;
}

bool MqttClient::Start(std::string* why) {
    InitLibraryOnce();
    // A null id lets libmosquitto choose one, which it permits only with the clean session asked
    // for by true. The last argument comes back as self in each callback.
    mosq_.reset(
        mosquitto_new(options_.clientId.empty() ? nullptr : options_.clientId.c_str(), true, this));
    if (!mosq_) {
        *why = "libmosquitto could not make a client";
        return false;
    }
    mosquitto* m = mosq_.get();
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION,
                         options_.version == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    // A change is one small packet: Nagle's wait for the last one's acknowledgement would be
    // added to its latency.
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    // The header only forward-declares mosquitto, so the static members take plain void pointers.
    // These lambdas capture nothing, convert to C function pointers with the library's signatures,
    // and pass the call on.
    mosquitto_connect_v5_callback_set(
        m, [](mosquitto* q, void* s, int rc, int f, const mosquitto_property* p) {
            OnConnect(q, s, rc, f, p);
        });
    mosquitto_disconnect_v5_callback_set(
        m, [](mosquitto* q, void* s, int rc, const mosquitto_property* p) {
            OnDisconnect(q, s, rc, p);
        });
    mosquitto_message_v5_callback_set(
        m, [](mosquitto* q, void* s, const mosquitto_message* msg, const mosquitto_property* p) {
            OnMessage(q, s, msg, p);
        });
    mosquitto_publish_v5_callback_set(
        m, [](mosquitto* q, void* s, int mid, int rc, const mosquitto_property* p) {
            OnPublish(q, s, mid, rc, p);
        });
    // From here rc keeps the first failure: each later step runs only while it is still success,
    // and one message reports them all.
    int rc =
        mosquitto_reconnect_delay_set(m, options_.firstWaitSeconds, options_.lastWaitSeconds, true);
    if (rc == MOSQ_ERR_SUCCESS && !options_.user.empty())
        rc = mosquitto_username_pw_set(
            m, options_.user.c_str(),
            options_.password.empty() ? nullptr : options_.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && !options_.caFile.empty())
        rc = mosquitto_tls_set(m, options_.caFile.c_str(), nullptr,
                               options_.certFile.empty() ? nullptr : options_.certFile.c_str(),
                               options_.keyFile.empty() ? nullptr : options_.keyFile.c_str(),
                               nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        *why = "the broker options: " + ErrorText(rc);
        return false;
    }
    if (!SetWill(why)) return false;
    // A broker that is not there yet is no failure: the network thread keeps trying.
    rc =
        mosquitto_connect_async(m, options_.host.c_str(), options_.port, options_.keepaliveSeconds);
    // These two codes stand for a failed network attempt, which the thread started below repeats.
    // Others, such as an invalid parameter, would fail again each time, so Start reports them.
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_ERRNO && rc != MOSQ_ERR_NO_CONN) {
        *why = "connecting to the broker: " + ErrorText(rc);
        return false;
    }
    // Events can fire on the network thread from this call on, even before Start returns, so the
    // owner must be ready for them by then.
    rc = mosquitto_loop_start(m);
    if (rc != MOSQ_ERR_SUCCESS) {
        *why = "the broker's network thread: " + ErrorText(rc);
        return false;
    }
    running_ = true;
    return true;
}

void MqttClient::Stop() {
    // Makes a second call, or one after a failed Start, do nothing; the destructor relies on it.
    if (!running_) return;
    running_ = false;
    // The disconnect has to come first: without force, mosquitto_loop_stop waits for the thread to
    // finish, and it is the requested disconnect that lets it finish.
    mosquitto_disconnect(mosq_.get());
    mosquitto_loop_stop(mosq_.get(), false);
}

bool MqttClient::Publish(const std::string& topic, std::string_view payload, int qos, bool retain,
                         std::string_view correlation, int* mid) {
    // Publishing does not take the list over, so it is freed here on return. It stays null for
    // MQTT 3.1.1, which has no properties.
    Properties props;
    if (!correlation.empty() && options_.version == 5)
        mosquitto_property_add_binary(&props.list, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<uint16_t>(correlation.size()));
    const int rc =
        mosquitto_publish_v5(mosq_.get(), mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, retain, props.list);
    return rc == MOSQ_ERR_SUCCESS;
}

bool MqttClient::Subscribe(const std::string& filter, int qos) {
    return mosquitto_subscribe(mosq_.get(), nullptr, filter.c_str(), qos) == MOSQ_ERR_SUCCESS;
}

void MqttClient::OnConnect(mosquitto*, void* self, int rc, int, const void*) {
    auto* c = static_cast<MqttClient*>(self);
    // Zero means accepted in both versions. The refusal codes differ between MQTT 5 and 3.1.1,
    // hence the two text functions.
    if (rc == 0) {
        if (c->events_.connected) c->events_.connected();
    } else if (c->events_.refused) {
        c->events_.refused(c->options_.version == 5 ? mosquitto_reason_string(rc)
                                                    : mosquitto_connack_string(rc));
    }
}

void MqttClient::OnDisconnect(mosquitto*, void* self, int rc, const void*) {
    auto* c = static_cast<MqttClient*>(self);
    // The owner hears of the end before SetWill asks it for the next will, so it can update
    // whatever that will is built from.
    if (c->events_.disconnected) c->events_.disconnected(rc);
    // The will goes with the next CONNECT, which the network thread sends after this returns.
    if (rc != 0) c->SetWill(nullptr);
}

void MqttClient::OnMessage(mosquitto*, void* self, const void* message, const void* props) {
    auto* c = static_cast<MqttClient*>(self);
    const auto* msg = static_cast<const mosquitto_message*>(message);
    const auto* list = static_cast<const mosquitto_property*>(props);
    // The library's message lives only during this callback, so its parts are copied. m is a local
    // as well: a handler that needs it later must copy it.
    Message m;
    m.topic = msg->topic;
    m.payload.assign(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
    char* response = nullptr;
    // On success the library allocates a copy that the caller frees; when the property is absent
    // the field just stays empty.
    if (mosquitto_property_read_string(list, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
        m.responseTopic = response;
        free(response);
    }
    void* data = nullptr;
    uint16_t length = 0;
    if (mosquitto_property_read_binary(list, MQTT_PROP_CORRELATION_DATA, &data, &length, false)) {
        m.correlation.assign(static_cast<const char*>(data), length);
        free(data);
    }
    if (c->events_.message) c->events_.message(m);
}

// mid is the id Publish wrote to its own mid argument. This runs on the network thread, so it can
// arrive before that Publish has returned.
void MqttClient::OnPublish(mosquitto*, void* self, int mid, int, const void*) {
    auto* c = static_cast<MqttClient*>(self);
    if (c->events_.published) c->events_.published(mid);
}

}  // namespace zel::bridge
