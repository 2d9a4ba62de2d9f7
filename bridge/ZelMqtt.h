// The bridge's one connection to the broker, over libmosquitto's own network thread: it connects
// in the background, reconnects by itself with a growing wait, and tells its owner through the
// events below, all of which run on that network thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct mosquitto;

namespace zel::bridge {

struct BrokerOptions {
    std::string host;
    int port = 1883;
    int version = 5;  // 4: MQTT 3.1.1; 5: MQTT 5
    int keepaliveSeconds = 30;
    std::string clientId;
    std::string user, password;
    std::string caFile, certFile, keyFile;  // TLS when caFile is given
    // The wait between attempts doubles from the first to the last.
    unsigned firstWaitSeconds = 1, lastWaitSeconds = 30;
};

// mqtt://HOST:PORT (PORT 1883 when left out) or mqtts://HOST:PORT (8883, TLS: give a CA file).
bool ParseBrokerUrl(std::string_view url, BrokerOptions* out, std::string* why);

struct Will {
    std::string topic, payload;
    int qos = 1;
    bool retain = true;
};

struct Message {
    std::string topic, payload;
    std::string responseTopic, correlation;  // MQTT 5 properties; empty when absent
};

class MqttClient {
  public:
    struct Events {
        // Each new session, after the broker accepted it.
        std::function<void()> connected;
        // The broker refused the session: why, in its words.
        std::function<void(const std::string& why)> refused;
        // The session ended (rc 0: asked for); the next will is taken from nextWill before the
        // client tries again.
        std::function<void(int rc)> disconnected;
        std::function<Will()> nextWill;
        std::function<void(const Message&)> message;
        // The publish with this message id left (QoS 0) or was acknowledged (QoS 1).
        std::function<void(int mid)> published;
    };

    MqttClient(BrokerOptions options, Events events);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Starts connecting; false (why says so) for options libmosquitto refuses.
    bool Start(std::string* why);
    // Sends a clean DISCONNECT (no will) and stops the network thread.
    void Stop();

    // False when the client has no session or libmosquitto refuses the message. A response
    // carries correlation data (MQTT 5 only).
    bool Publish(const std::string& topic, std::string_view payload, int qos, bool retain,
                 std::string_view correlation = {}, int* mid = nullptr);
    bool Subscribe(const std::string& filter, int qos);
    int version() const { return options_.version; }

    static std::string ErrorText(int rc);

  private:
    static void OnConnect(mosquitto*, void* self, int rc, int flags, const void* props);
    static void OnDisconnect(mosquitto*, void* self, int rc, const void* props);
    static void OnMessage(mosquitto*, void* self, const void* message, const void* props);
    static void OnPublish(mosquitto*, void* self, int mid, int rc, const void* props);
    bool SetWill(std::string* why);

    BrokerOptions options_;
    Events events_;
    std::unique_ptr<mosquitto, void (*)(mosquitto*)> mosq_;
    bool running_ = false;
};

}  // namespace zel::bridge
