// libmosquitto as every lane links it: the version the lane was meant to build, with TLS and its
// own network thread, and one message through a broker on loopback (started by this folder's
// CMakeLists, which names the file holding its port in ZEL_MQTT_BROKER_PORT_FILE).
#include <asio.hpp>
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

namespace {

// Checks the linked libmosquitto's version and TLS support, a refused connection, and one message
// sent to a broker and back. The round trip is a chain of callbacks on the library's network
// thread: the accepted connection subscribes, the confirmed subscription publishes, and the
// arriving message fills the Exchange on which the test's thread waits. Clients are owned by a
// unique_ptr local to each test, so they are destroyed before the suite's cleanup of the library.
struct Destroy {
    void operator()(mosquitto* m) const { mosquitto_destroy(m); }
};
using Client = std::unique_ptr<mosquitto, Destroy>;

class Mosquitto : public testing::Test {
  protected:
    // The library must be initialised before a client is made, and once serves the whole suite.
    static void SetUpTestSuite() { ASSERT_EQ(mosquitto_lib_init(), MOSQ_ERR_SUCCESS); }
    static void TearDownTestSuite() { mosquitto_lib_cleanup(); }
};

TEST_F(Mosquitto, IsTheVersionTheLaneBuiltWithTls) {
    int major = 0, minor = 0, revision = 0;
    EXPECT_EQ(mosquitto_lib_version(&major, &minor, &revision), LIBMOSQUITTO_VERSION_NUMBER);
    EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(revision),
              ZEL_MOSQUITTO_UPSTREAM);
    // With no id given the library makes one up, which it allows only with a clean session, hence
    // the true.
    Client client(mosquitto_new(nullptr, true, nullptr));
    ASSERT_TRUE(client);
    // A build without TLS answers MOSQ_ERR_NOT_SUPPORTED.
    EXPECT_EQ(mosquitto_tls_opts_set(client.get(), 1, "tlsv1.3", nullptr), MOSQ_ERR_SUCCESS);
}

TEST_F(Mosquitto, ConnectToAClosedPortFails) {
    // A port that was free a moment ago: nothing listens there.
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    // Port 0 let the system choose; the number has to be read before close, after which the
    // acceptor has no endpoint.
    const int port = probe.local_endpoint().port();
    probe.close();
    Client client(mosquitto_new(nullptr, true, nullptr));
    ASSERT_TRUE(client);
    EXPECT_EQ(mosquitto_connect(client.get(), "127.0.0.1", port, 10), MOSQ_ERR_ERRNO);
}

// What the callbacks, on libmosquitto's network thread, hand to the test's thread.
struct Exchange {
    // Set before the network thread starts and not changed after, so the callbacks read it without
    // the lock. They write the fields below the mutex while holding it.
    std::string topic;
    std::mutex mutex;
    std::condition_variable changed;
    // Stays -1 until the broker answers, so the failure text tells no answer from a refusal.
    int connectResult = -1;
    bool subscribed = false;
    std::string received;
    std::string receivedTopic;
};

TEST_F(Mosquitto, PublishesAndReceivesThroughABroker) {
    const char* portFile = std::getenv("ZEL_MQTT_BROKER_PORT_FILE");
    if (!portFile) GTEST_SKIP() << "no mosquitto broker on this machine";
    int port = 0;
    std::ifstream(portFile) >> port;
    // A file that is missing or holds no number leaves port at 0 and ends here.
    ASSERT_NE(port, 0) << "no port in " << portFile;

    Exchange x;
    x.topic = "zel/thirdparty/" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    // The library hands &x back to the callbacks as obj. x is declared before client and so
    // outlives it.
    Client client(mosquitto_new(nullptr, true, &x));
    ASSERT_TRUE(client);
    mosquitto_connect_callback_set(client.get(), [](mosquitto* m, void* obj, int rc) {
        auto& x = *static_cast<Exchange*>(obj);
        if (rc == 0) mosquitto_subscribe(m, nullptr, x.topic.c_str(), 1);
        std::lock_guard lock(x.mutex);
        x.connectResult = rc;
        x.changed.notify_all();
    });
    mosquitto_subscribe_callback_set(
        client.get(), [](mosquitto* m, void* obj, int, int, const int*) {
            auto& x = *static_cast<Exchange*>(obj);
            // Publishing waits for the subscription's confirmation: the message is not retained,
            // so one sent earlier could miss its only subscriber.
            mosquitto_publish(m, nullptr, x.topic.c_str(), 5, "hello", 1, false);
            std::lock_guard lock(x.mutex);
            x.subscribed = true;
            x.changed.notify_all();
        });
    mosquitto_message_callback_set(
        client.get(), [](mosquitto*, void* obj, const mosquitto_message* msg) {
            auto& x = *static_cast<Exchange*>(obj);
            std::lock_guard lock(x.mutex);
            // The library frees the message after the callback, so it is copied, by length because
            // the payload is plain bytes.
            x.received.assign(static_cast<const char*>(msg->payload), msg->payloadlen);
            x.receivedTopic = msg->topic;
            x.changed.notify_all();
        });

    ASSERT_EQ(mosquitto_connect(client.get(), "127.0.0.1", port, 30), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(mosquitto_loop_start(client.get()), MOSQ_ERR_SUCCESS);
    {
        std::unique_lock lock(x.mutex);
        // The predicate keeps the wait going through the notifications for connect and subscribe,
        // and catches a message that came before the wait began.
        const bool got =
            x.changed.wait_for(lock, std::chrono::seconds(20), [&] { return !x.received.empty(); });
        EXPECT_TRUE(got) << "connected: " << x.connectResult << ", subscribed: " << x.subscribed;
    }
    EXPECT_EQ(x.received, "hello");
    EXPECT_EQ(x.receivedTopic, x.topic);
    // Without force, loop_stop waits for the network thread to end, which takes the disconnect
    // first.
    mosquitto_disconnect(client.get());
    EXPECT_EQ(mosquitto_loop_stop(client.get(), false), MOSQ_ERR_SUCCESS);
}

}  // namespace
