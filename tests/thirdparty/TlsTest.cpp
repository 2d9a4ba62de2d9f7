// OpenSSL as every lane links it: the version the lane was meant to build, and a TLS 1.3 session
// between two Asio streams over loopback, with certificates made here through OpenSSL's own calls.
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace {

// Checks OpenSSL's version and runs TLS 1.3 handshakes between a client and a server inside one
// process. SelfSigned makes the identities, Handshake plays one session with a chosen trusted
// certificate and expected name, and the last test compares the resulting Session with what each
// case should give. Both ends are chains of asynchronous handlers on a single io_context, run by
// one thread, so the Session they fill needs no lock. A failing step records its error and starts
// no further step at its end.
struct FreeKey {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeCert {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
using Cert = std::unique_ptr<X509, FreeCert>;

// A P-256 key with a self-signed certificate for one DNS name.
struct Identity {
    Key key;
    Cert cert;
};

Identity SelfSigned(const std::string& name) {
    Identity id{Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")), Cert(X509_new())};
    // Failure gives an Identity with both pointers null, so callers need to test only one of them.
    if (!id.key || !id.cert) return {};
    X509* c = id.cert.get();
    // The field counts from zero: 2 means version 3, the one that may carry extensions.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
    // Starting a minute back keeps the certificate valid for a handshake in the same second; it
    // lasts an hour.
    X509_gmtime_adj(X509_getm_notBefore(c), -60);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600);
    X509_set_pubkey(c, id.key.get());
    // This pointer belongs to the certificate: entries added through it land in c, and it must not
    // be freed here.
    X509_NAME* subject = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    // An issuer equal to the subject makes the certificate self-issued; signing with its own key
    // below completes that.
    X509_set_issuer_name(c, subject);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
    const std::string san = "DNS:" + name;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    // Signing comes last because the signature covers the extension too. The certificate takes a
    // copy of ext, so ext is freed on both paths; freeing null does nothing.
    if (!ext || !X509_add_ext(c, ext, -1) || !X509_sign(c, id.key.get(), EVP_sha256())) {
        X509_EXTENSION_free(ext);
        return {};
    }
    X509_EXTENSION_free(ext);
    return id;
}

struct Session {
    asio::error_code client;
    asio::error_code server;
    // Stays -1 if the client's handshake handler never ran; X509_V_OK is 0.
    long verify = -1;    // the client's verification result
    int version = 0;     // the protocol the client negotiated
    std::string echoed;  // what came back through the server
};

// One client and one server stream on one thread: the client sends "ping", the server echoes it.
Session Handshake(const Identity& server, X509* trusted, const std::string& expectedName) {
    Session s;
    asio::io_context io;
    asio::ssl::context serverCtx(asio::ssl::context::tls_server);
    asio::ssl::context clientCtx(asio::ssl::context::tls_client);
    for (auto* ctx : {&serverCtx, &clientCtx})
        SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
    // The context takes its own references to certificate and key, so the same Identity can serve
    // the next call.
    SSL_CTX_use_certificate(serverCtx.native_handle(), server.cert.get());
    SSL_CTX_use_PrivateKey(serverCtx.native_handle(), server.key.get());
    // This is the client's only trust anchor, as the system's CAs are not loaded.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(clientCtx.native_handle()), trusted);
    // Without verify_peer a client finishes the handshake even when verification fails.
    clientCtx.set_verify_mode(asio::ssl::verify_peer);

    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ssl::stream<asio::ip::tcp::socket> serverStream(io, serverCtx);
    asio::ssl::stream<asio::ip::tcp::socket> clientStream(io, clientCtx);
    // The name becomes part of verification, so a wrong one fails the handshake with a hostname
    // mismatch.
    SSL_set1_host(clientStream.native_handle(), expectedName.c_str());

    // Four bytes, the length of "ping": async_read completes only when the buffer is full or an
    // error comes. The handlers hold references to these buffers, the streams and s, which
    // therefore must live until io.run returns.
    char serverBuffer[4];
    char clientBuffer[4];
    acceptor.async_accept(serverStream.lowest_layer(), [&](asio::error_code ec) {
        // The cast to void lets one statement store the error and leave the handler; with nothing
        // new started, this end has no more work.
        if (ec) return void(s.server = ec);
        serverStream.async_handshake(asio::ssl::stream_base::server, [&](asio::error_code ec) {
            if (ec) return void(s.server = ec);
            asio::async_read(
                serverStream, asio::buffer(serverBuffer), [&](asio::error_code ec, size_t) {
                    if (ec) return void(s.server = ec);
                    asio::async_write(serverStream, asio::buffer(serverBuffer),
                                      [&](asio::error_code ec, size_t) { s.server = ec; });
                });
        });
    });
    // The acceptor has been listening since its construction, so the connection can be made before
    // the accept handler runs. No handler runs before io.run.
    clientStream.lowest_layer().async_connect(acceptor.local_endpoint(), [&](asio::error_code ec) {
        if (ec) return void(s.client = ec);
        clientStream.async_handshake(asio::ssl::stream_base::client, [&](asio::error_code ec) {
            // Read before ec is looked at, because a refused handshake is just where the reason is
            // wanted.
            s.verify = SSL_get_verify_result(clientStream.native_handle());
            s.version = SSL_version(clientStream.native_handle());
            if (ec) {
                s.client = ec;
                // The server learns of the refusal from the client's alert; closing ends its read.
                clientStream.lowest_layer().close();
                return;
            }
            // The explicit 4 leaves out the literal's closing zero, which the server's buffer has
            // no room for.
            asio::async_write(clientStream, asio::buffer("ping", 4),
                              [&](asio::error_code ec, size_t) {
                                  if (ec) return void(s.client = ec);
                                  asio::async_read(clientStream, asio::buffer(clientBuffer),
                                                   [&](asio::error_code ec, size_t n) {
                                                       s.client = ec;
                                                       s.echoed.assign(clientBuffer, n);
                                                   });
                              });
        });
    });
    // Returns once neither end has an operation pending, so s is final after it.
    io.run();
    return s;
}

TEST(OpenSsl, IsTheVersionTheLaneBuilt) {
    EXPECT_STREQ(OpenSSL_version(OPENSSL_VERSION_STRING), ZEL_OPENSSL_UPSTREAM);
    // The header the code was compiled against and the library it runs with are one release.
    EXPECT_EQ(OpenSSL_version_num(), static_cast<unsigned long>(OPENSSL_VERSION_NUMBER));
}

TEST(OpenSsl, Tls13BetweenAsioStreams) {
    const Identity server = SelfSigned("controller.zel.test");
    // Same name but a key of its own, so only the key and signature tell it from the server's.
    const Identity stranger = SelfSigned("controller.zel.test");
    ASSERT_TRUE(server.cert && stranger.cert) << "cannot make the test certificates";

    struct Case {
        const char* what;
        // Borrowed from server or stranger, which outlive the table.
        X509* trusted;
        const char* name;
        long verify;
    };
    const Case cases[] = {
        {"the server's own certificate trusted", server.cert.get(), "controller.zel.test",
         X509_V_OK},
        {"another certificate of the same name trusted", stranger.cert.get(), "controller.zel.test",
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"the certificate trusted, another name expected", server.cert.get(), "other.zel.test",
         X509_V_ERR_HOSTNAME_MISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Session s = Handshake(server, c.trusted, c.name);
        EXPECT_EQ(s.verify, c.verify) << X509_verify_cert_error_string(s.verify);
        if (c.verify == X509_V_OK) {
            EXPECT_FALSE(s.client) << s.client.message();
            EXPECT_FALSE(s.server) << s.server.message();
            EXPECT_EQ(s.version, TLS1_3_VERSION);
            EXPECT_EQ(s.echoed, "ping");
        } else {
            // The error must come from TLS itself; a plain socket error would mean the client
            // failed for some other reason than the certificate.
            EXPECT_STREQ(s.client.category().name(), asio::error::get_ssl_category().name())
                << s.client.message();
            // Only the presence of an error is checked, not which one: the server may see the
            // client's alert or the closed connection.
            EXPECT_TRUE(s.server);
            EXPECT_EQ(s.echoed, "");
        }
    }
}

}  // namespace
