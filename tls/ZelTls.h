// TLS on the controller link, both ends: OpenSSL through asio's TLS context, over bytes that the
// link moves itself. The link reads and writes its socket from several threads and outside its
// lock (a caller reads its own answer, a sender writes its own request), so the TLS state is a
// byte filter with a lock of its own rather than a stream that owns the socket:
//
//     auto s = tls::Session::Client(context, "cell1.plant", pin);   // pin may be empty
//     out = s->Start();                   // the first flight, to be written
//     s->Feed(read, n, &plain, &out);     // bytes read in; plaintext and bytes to write come out
//     out = s->Seal(frames);              // once open: frames to records, in write order
//
// TLS 1.2 is the lowest version spoken, with AEAD suites with forward secrecy only.
#pragma once

#include "tls/ZelFingerprint.h"

#include <asio/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace zel::tls {

// A context both ends make their sessions from.
class Context {
  public:
    // A client's: the controller's certificate is checked against caFile (with its host name)
    // when one is given, against the system's CAs when there is neither a CA file nor a pin; with
    // a pin alone the pin is the check. Null with *why when the CAs cannot be used.
    static std::shared_ptr<Context> Client(const std::string& caFile, bool pinned,
                                           std::string* why);
    // A server's, from a PEM certificate chain and its private key; null with *why when either
    // cannot be read or the key is not the certificate's.
    static std::shared_ptr<Context> Server(const std::string& certFile, const std::string& keyFile,
                                           std::string* why);
    ~Context();
    SSL_CTX* Native() const noexcept;
    // The server's certificate's fingerprint (64 hex digits).
    const std::string& Fingerprint() const noexcept { return fingerprint_; }
    bool VerifiesChain() const noexcept { return chain_; }

  private:
    struct Impl;
    explicit Context(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::string fingerprint_;
    bool chain_ = false;
};

class Session {
  public:
    // A client's session with the controller at host (a name or an address, checked against
    // the certificate when the context has a CA) and the pinned fingerprint (64 hex digits; empty:
    // none pinned).
    static std::unique_ptr<Session> Client(std::shared_ptr<Context> context,
                                           const std::string& host, std::string pin);
    static std::unique_ptr<Session> Server(std::shared_ptr<Context> context);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    enum class Result {
        Handshaking,  // more of the handshake is to come
        Opened,       // the handshake ended with this call: the session carries data from now on
        Open,         // data flows
        Refused,      // the peer's certificate was refused (why says which check failed)
        Failed,       // the handshake or a record failed (ec and why say what)
    };
    // A client's first flight.
    std::string Start();
    // Takes n bytes read from the socket: plaintext is appended to *plain; bytes of the
    // handshake that must go out now are appended to *out (afterwards such bytes wait for the
    // next Seal, which keeps them in order).
    Result Feed(const char* data, std::size_t n, std::string* plain, std::string* out,
                asio::error_code* ec, std::string* why);
    // Plaintext to records, behind whatever the session has still to send; empty plaintext takes
    // only that. Empty when the session is not open.
    std::string Seal(std::string_view plain);
    bool IsOpen() const;
    // RFC 9266's tls-exporter: 32 bytes of the keying material under "EXPORTER-Channel-Binding".
    std::string ChannelBinding() const;

  private:
    Session(std::shared_ptr<Context> context, bool client);
    Result Checked(std::string* why);
    void Drain(std::string* out);

    std::shared_ptr<Context> context_;
    mutable std::mutex m_;  // OpenSSL's session state is not for two threads at once
    SSL* ssl_ = nullptr;
    struct Bios;
    std::unique_ptr<Bios> bios_;
    std::string host_, pin_;
    bool open_ = false;
};

// A certificate made here: for zelio-sim's development certificate and for tests. Names are
// host names or addresses; the first is the subject's common name.
struct CertificateRequest {
    std::string names[4];
    std::chrono::seconds notBefore{-60};  // from now
    std::chrono::seconds notAfter{std::chrono::hours(24 * 365)};
    bool authority = false;                 // may sign other certificates
    const struct Issued* issuer = nullptr;  // signed by this one; none: self-signed
};
struct Issued {
    std::string certificatePem, keyPem;
    std::string fingerprint;  // 64 hex digits
};
// False with *why when OpenSSL cannot make it.
bool MakeCertificate(const CertificateRequest& request, Issued* out, std::string* why);

}  // namespace zel::tls
