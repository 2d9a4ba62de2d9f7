/*
 * Builds hardened OpenSSL contexts, runs TLS sessions entirely in memory, and issues P-256
 * certificates. A session never touches a socket: the caller passes received bytes to Feed and
 * sends whatever Start, Feed and Seal return. A client calls Start for its first message; Feed
 * then drives the handshake, checks the peer once it completes, and decrypts from there on, while
 * Seal yields nothing until that check has passed. One mutex per session guards its SSL object,
 * because reading and writing both change it. Failures come back as a result or an empty value
 * with a text for the user, and OpenSSL's per-thread error queue is emptied on the way so that old
 * errors are not blamed on later calls.
 */
#include "tls/ZelTls.h"

#include <asio/ip/address.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <climits>

namespace zel::tls {

namespace {

// TLS 1.2's suites that are AEAD with an ephemeral key exchange; TLS 1.3 has no others.
constexpr const char* kTls12Suites = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!SHA1";
// A TLS record carries at most 16 KiB of plaintext, so one read can take a whole record.
constexpr std::size_t kReadChunk = 16 * 1024;

// Two digits per byte, high half first: 0xAB gives "ab". Lower case matters, because fingerprints
// are compared as text.
std::string Hex(const unsigned char* p, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}

// Gives 64 digits without prefix or colons, the form in which a pin is compared, or an empty
// string when there is no certificate or the digest fails.
std::string FingerprintOf(const X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (!cert || !X509_digest(cert, EVP_sha256(), md, &n)) return {};
    return Hex(md, n);
}

// OpenSSL's oldest error of this thread, as text; the queue is emptied.
std::string OpenSslError(const char* fallback) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return fallback;
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    // Just the reason, when OpenSSL has one for this code; otherwise the long form with library
    // and number.
    const char* reason = ERR_reason_error_string(e);
    return reason ? reason : text;
}

std::string AsnTime(const ASN1_TIME* t) {
    BIO* b = BIO_new(BIO_s_mem());
    if (!b) return "?";
    ASN1_TIME_print(b, t);
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    // The data still belongs to the BIO, so it is copied before the BIO is freed.
    std::string out(data, n > 0 ? static_cast<std::size_t>(n) : 0);
    BIO_free(b);
    return out;
}

// Applies to clients and servers alike, so both ends keep the same minimum.
void Harden(SSL_CTX* ctx) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // This list governs TLS 1.2 only; OpenSSL keeps the TLS 1.3 suites in a separate setting.
    SSL_CTX_set_cipher_list(ctx, kTls12Suites);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // The link never resumes a session: tickets would only cost bytes on every connect.
    SSL_CTX_set_num_tickets(ctx, 0);
}

}  // namespace

struct Context::Impl {
    explicit Impl(asio::ssl::context::method m) : ctx(m) {}
    asio::ssl::context ctx;
};

Context::Context(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Context::~Context() = default;

SSL_CTX* Context::Native() const noexcept {
    return impl_->ctx.native_handle();
}

// A CA file makes the chain count, with or without a pin. With neither, the system's CAs are used.
// A pin without a CA file switches chain checking off and leaves the decision to Session::Checked.
// On failure the result is null and why says which source could not be loaded.
std::shared_ptr<Context> Context::Client(const std::string& caFile, bool pinned, std::string* why) {
    auto impl = std::make_unique<Impl>(asio::ssl::context::tls_client);
    Harden(impl->ctx.native_handle());
    asio::error_code ec;
    const bool chain = !caFile.empty() || !pinned;
    if (!caFile.empty()) {
        impl->ctx.load_verify_file(caFile, ec);
        if (ec) *why = "cannot use the CA file " + caFile + " (" + ec.message() + ")";
    } else if (!pinned) {
        impl->ctx.set_default_verify_paths(ec);
        if (ec) *why = "cannot use the system's CAs (" + ec.message() + ")";
    }
    // With a pin alone nothing was loaded, so ec is still clear and this passes.
    if (ec) return nullptr;
    // A pin alone: the certificate is compared once the handshake has it.
    impl->ctx.set_verify_mode(chain ? asio::ssl::verify_peer : asio::ssl::verify_none);
    std::shared_ptr<Context> c(new Context(std::move(impl)));
    c->chain_ = chain;
    return c;
}

// The certificate must be loaded before the key, because OpenSSL compares a new key with the
// certificate it already has.
std::shared_ptr<Context> Context::Server(const std::string& certFile, const std::string& keyFile,
                                         std::string* why) {
    auto impl = std::make_unique<Impl>(asio::ssl::context::tls_server);
    SSL_CTX* ctx = impl->ctx.native_handle();
    Harden(ctx);
    asio::error_code ec;
    impl->ctx.use_certificate_chain_file(certFile, ec);
    if (ec) {
        *why = "cannot use the certificate file " + certFile + " (" + ec.message() + ")";
        return nullptr;
    }
    impl->ctx.use_private_key_file(keyFile, asio::ssl::context::pem, ec);
    // A key of another certificate can already fail while loading. The error code carries
    // OpenSSL's packed number, so library and reason can be read back from it, and the user hears
    // about the mismatch rather than an unusable key file.
    const bool mismatch =
        ec && ERR_GET_LIB(static_cast<unsigned long>(ec.value())) == ERR_LIB_X509 &&
        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == X509_R_KEY_VALUES_MISMATCH;
    if (mismatch || (!ec && SSL_CTX_check_private_key(ctx) != 1)) {
        ERR_clear_error();
        *why = "the key in " + keyFile + " does not belong to the certificate in " + certFile;
        return nullptr;
    }
    if (ec) {
        *why = "cannot use the key file " + keyFile + " (" + ec.message() + ")";
        return nullptr;
    }
    std::shared_ptr<Context> c(new Context(std::move(impl)));
    // Of the server's own certificate, not of the others in the chain file. The pointer is
    // borrowed from the context and must not be freed.
    c->fingerprint_ = FingerprintOf(SSL_CTX_get0_certificate(ctx));
    return c;
}

// The two memory BIOs between the socket and the session, owned by the session's SSL.
struct Session::Bios {
    // Bytes from the peer: Feed writes them and the SSL object reads them.
    BIO* in = nullptr;
    // Bytes for the peer: the SSL object writes them and Drain takes them.
    BIO* out = nullptr;
};

// Cannot report failure itself, so it leaves ssl_ null; Client and Server test for that and return
// null.
Session::Session(std::shared_ptr<Context> context, bool client)
    : context_(std::move(context)), bios_(std::make_unique<Bios>()) {
    ssl_ = SSL_new(context_->Native());
    if (!ssl_) return;
    bios_->in = BIO_new(BIO_s_mem());
    bios_->out = BIO_new(BIO_s_mem());
    if (!bios_->in || !bios_->out) {
        // The SSL object does not own the BIOs yet, so they are freed here one by one. BIO_free
        // accepts null for the one that was not made.
        BIO_free(bios_->in);
        BIO_free(bios_->out);
        SSL_free(ssl_);
        ssl_ = nullptr;
        return;
    }
    // A read from an empty memory BIO is "try again", not the end of the stream.
    BIO_set_mem_eof_return(bios_->in, -1);
    // Ownership of both BIOs passes to the SSL object, and bios_ only borrows them from here on.
    SSL_set_bio(ssl_, bios_->in, bios_->out);
    if (client)
        SSL_set_connect_state(ssl_);
    else
        SSL_set_accept_state(ssl_);
}

Session::~Session() {
    // Frees both BIOs too, and does nothing for null.
    SSL_free(ssl_);
}

std::unique_ptr<Session> Session::Client(std::shared_ptr<Context> context, const std::string& host,
                                         std::string pin) {
    // Asked before the context is moved into the session below.
    const bool chain = context->VerifiesChain();
    std::unique_ptr<Session> s(new Session(std::move(context), true));
    if (!s->ssl_) return nullptr;
    s->host_ = host;
    s->pin_ = std::move(pin);
    asio::error_code notAddress;
    asio::ip::make_address(host, notAddress);
    // The server name extension carries DNS names only, so an IP address is not sent.
    if (notAddress) SSL_set_tlsext_host_name(s->ssl_, host.c_str());
    // Binds the chain check to this host; otherwise a good certificate for any other host would
    // pass. An address is matched as an address, not as a name. Without a chain check the pin
    // identifies the peer.
    if (chain) {
        const int set = notAddress
                            ? SSL_set1_host(s->ssl_, host.c_str())
                            : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl_), host.c_str());
        if (set != 1) return nullptr;
    }
    return s;
}

std::unique_ptr<Session> Session::Server(std::shared_ptr<Context> context) {
    std::unique_ptr<Session> s(new Session(std::move(context), false));
    return s->ssl_ ? std::move(s) : nullptr;
}

// The caller holds the mutex. Reading the BIO's data does not consume it, so the reset is needed
// to keep the same bytes from being sent twice. Appends to out, which may already hold something.
void Session::Drain(std::string* out) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bios_->out, &data);
    if (n <= 0) return;
    out->append(data, static_cast<std::size_t>(n));
    (void)BIO_reset(bios_->out);
}

std::string Session::Start() {
    std::lock_guard lock(m_);
    std::string out;
    // The result is not needed: a client writes its first message and then lacks an answer, which
    // OpenSSL reports as unfinished. A server has nothing to say yet, so its output is empty.
    SSL_do_handshake(ssl_);
    ERR_clear_error();
    Drain(&out);
    return out;
}

// Feed calls this under the mutex when the handshake is complete. A server asks nothing of its
// client's certificate here.
Session::Result Session::Checked(std::string* why) {
    // Borrowed from the session, so it is not freed.
    const X509* cert = SSL_get0_peer_certificate(ssl_);
    if (!SSL_is_server(ssl_)) {
        if (!cert) {
            *why = "the controller presented no certificate";
            return Result::Refused;
        }
        const std::string fp = FingerprintOf(cert);
        // The pin is compared even when a CA has vouched for the chain, so with both configured
        // both must agree.
        if (!pin_.empty() && fp != pin_) {
            *why = "its fingerprint " + ShowFingerprint(fp) + " is not the pinned " +
                   ShowFingerprint(pin_);
            return Result::Refused;
        }
        // A CA's check covers the dates; a pin alone must not make an expired certificate good.
        if (!context_->VerifiesChain()) {
            // A negative result means the time lies in the past, a positive one that it is still
            // to come.
            if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) {
                *why = "it expired on " + AsnTime(X509_get0_notAfter(cert));
                return Result::Refused;
            }
            if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0) {
                *why = "it is not valid before " + AsnTime(X509_get0_notBefore(cert));
                return Result::Refused;
            }
        }
    }
    // Set only after all checks, so a refused session can neither seal data nor give a channel
    // binding.
    open_ = true;
    return Result::Opened;
}

// Handshaking means more bytes are needed, Opened that this call completed the handshake, and Open
// that it was complete before. Refused fills only why; Failed fills ec as well. During the
// handshake out may hold bytes even when the call fails, and they should still be sent so that the
// peer learns the reason. The size must fit an int.
Session::Result Session::Feed(const char* data, std::size_t n, std::string* plain, std::string* out,
                              asio::error_code* ec, std::string* why) {
    std::lock_guard lock(m_);
    if (n > 0 && BIO_write(bios_->in, data, static_cast<int>(n)) != static_cast<int>(n)) {
        *ec = asio::error::no_memory;
        *why = ec->message();
        return Result::Failed;
    }
    Result result = Result::Open;
    if (!open_) {
        const int r = SSL_do_handshake(ssl_);
        if (r != 1) {
            // Asked right after the call it concerns, since it also looks at the thread's error
            // queue, which other OpenSSL calls may change.
            const int e = SSL_get_error(ssl_, r);
            Drain(out);  // the next flight, or the alert that says why it ends
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return Result::Handshaking;
            // Separates a certificate that was turned down, which is Refused, from a broken
            // handshake, which is Failed.
            const long verified = SSL_get_verify_result(ssl_);
            if (!SSL_is_server(ssl_) && verified != X509_V_OK) {
                ERR_clear_error();
                *why = X509_verify_cert_error_string(verified);
                // OpenSSL's text for these two does not name the host, so it is replaced by one
                // that does.
                if (verified == X509_V_ERR_HOSTNAME_MISMATCH ||
                    verified == X509_V_ERR_IP_ADDRESS_MISMATCH)
                    *why = "it is not for " + host_;
                return Result::Refused;
            }
            // Only peeked at, because OpenSslError takes the error from the queue to make the
            // text. With an empty queue the code is 0, which would read as success, so ec is then
            // set to connection_aborted.
            const unsigned long code = ERR_peek_error();
            *ec = asio::error_code(static_cast<int>(code), asio::error::get_ssl_category());
            *why = OpenSslError("the handshake failed");
            if (code == 0) *ec = asio::error::connection_aborted;
            return Result::Failed;
        }
        result = Checked(why);
        // Completing the handshake can leave a last flight to send, which is handed out even when
        // the certificate is refused.
        Drain(out);
        if (result == Result::Refused) return result;
    }
    // Also reached in the call that completes the handshake: application data may have come in the
    // same bytes, and nothing else would read it until more arrived.
    char buffer[kReadChunk];
    for (;;) {
        const int r = SSL_read(ssl_, buffer, sizeof buffer);
        if (r > 0) {
            plain->append(buffer, static_cast<std::size_t>(r));
            continue;
        }
        const int e = SSL_get_error(ssl_, r);
        // All complete records are decrypted. Part of a record stays in the BIO until a later Feed
        // brings the rest.
        if (e == SSL_ERROR_WANT_READ) return result;
        // The peer closed in the orderly way. Data decrypted before that is already in plain,
        // although the result is Failed.
        if (e == SSL_ERROR_ZERO_RETURN) {
            *ec = asio::error::eof;
            *why = "the peer closed the TLS session";
        } else {
            const unsigned long code = ERR_peek_error();
            *ec = code ? asio::error_code(static_cast<int>(code), asio::error::get_ssl_category())
                       : asio::error_code(asio::error::connection_aborted);
            *why = OpenSslError("a TLS record failed");
        }
        return Result::Failed;
    }
}

// Returns the records to send, or an empty string before the session is open or when encryption
// fails. TLS numbers its records, so the caller must send the strings in the order they were made.
std::string Session::Seal(std::string_view plain) {
    std::lock_guard lock(m_);
    std::string out;
    if (!open_) return out;
    while (!plain.empty()) {
        // SSL_write takes an int, so a larger text goes in several pieces.
        const int n = static_cast<int>(std::min<std::size_t>(plain.size(), INT_MAX / 2));
        if (SSL_write(ssl_, plain.data(), n) != n) {
            ERR_clear_error();
            return {};
        }
        plain.remove_prefix(static_cast<std::size_t>(n));
    }
    Drain(&out);
    return out;
}

// Feed does not clear this when it fails, so it tells that the handshake was accepted, not that
// the link still works.
bool Session::IsOpen() const {
    std::lock_guard lock(m_);
    return open_;
}

// Both ends derive the same 32 bytes from the handshake, and another session gives different ones.
// The result is raw binary that may contain zero bytes, so use its size. It is empty until the
// session is open.
std::string Session::ChannelBinding() const {
    static constexpr char kLabel[] = "EXPORTER-Channel-Binding";
    std::lock_guard lock(m_);
    unsigned char out[32];
    // The label's length leaves out its terminating zero, which would otherwise change the derived
    // bytes.
    if (!open_ || SSL_export_keying_material(ssl_, out, sizeof out, kLabel, sizeof kLabel - 1,
                                             nullptr, 0, 0) != 1)
        return {};
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

namespace {

struct FreeKey {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FreeCert {
    void operator()(X509* c) const { X509_free(c); }
};
struct FreeBio {
    void operator()(BIO* b) const { BIO_free(b); }
};

// The certificate needs its public key before this is called for the subject key identifier,
// because "hash" is computed from that key.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    const bool ok = ext && X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so the extension is freed here on success and failure alike;
    // null is accepted.
    X509_EXTENSION_free(ext);
    return ok;
}

// Collects in memory what the given writer produces, or returns an empty string when it fails. The
// untyped pointer lets one function serve certificates and keys.
std::string Pem(bool (*write)(BIO*, const void*), const void* what) {
    std::unique_ptr<BIO, FreeBio> b(BIO_new(BIO_s_mem()));
    if (!b || !write(b.get(), what)) return {};
    char* data = nullptr;
    const long n = BIO_get_mem_data(b.get(), &data);
    return std::string(data, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

// Signs with the issuer's key, or with the new key itself when no issuer is given. The request
// must hold at least one name, since the first becomes the common name. why starts with a common
// prefix to which each failure adds its reason, and is cleared on success.
bool MakeCertificate(const CertificateRequest& request, Issued* out, std::string* why) {
    *why = "cannot make a certificate: ";
    std::unique_ptr<EVP_PKEY, FreeKey> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    std::unique_ptr<X509, FreeCert> cert(X509_new());
    if (!key || !cert) return *why += OpenSslError("no key"), false;
    std::unique_ptr<EVP_PKEY, FreeKey> issuerKey;
    std::unique_ptr<X509, FreeCert> issuerCert;
    if (request.issuer) {
        std::unique_ptr<BIO, FreeBio> k(BIO_new_mem_buf(
            request.issuer->keyPem.data(), static_cast<int>(request.issuer->keyPem.size())));
        std::unique_ptr<BIO, FreeBio> c(
            BIO_new_mem_buf(request.issuer->certificatePem.data(),
                            static_cast<int>(request.issuer->certificatePem.size())));
        if (k) issuerKey.reset(PEM_read_bio_PrivateKey(k.get(), nullptr, nullptr, nullptr));
        if (c) issuerCert.reset(PEM_read_bio_X509(c.get(), nullptr, nullptr, nullptr));
        if (!issuerKey || !issuerCert) return *why += "the issuer does not parse", false;
    }
    X509* c = cert.get();
    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1)
        return *why += OpenSslError("no random serial"), false;
    // Clears the top bit, so 0xF3 becomes 0x73: the serial stays positive and needs no extra
    // leading byte in its encoding.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool serialSet = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
    BN_free(bn);
    X509_NAME* subject = X509_get_subject_name(c);
    const std::string& cn = request.names[0];
    // The chain stops at the first step that fails. Version 2 is how X.509 writes version 3, which
    // extensions require. Both dates are offsets from now, so a negative one lies in the past.
    bool ok =
        serialSet && X509_set_version(c, 2) &&
        X509_gmtime_adj(X509_getm_notBefore(c), static_cast<long>(request.notBefore.count())) &&
        X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(request.notAfter.count())) &&
        X509_set_pubkey(c, key.get()) &&
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) &&
        X509_set_issuer_name(c, issuerCert ? X509_get_subject_name(issuerCert.get()) : subject);
    X509* signer = issuerCert ? issuerCert.get() : c;
    std::string san;
    for (const std::string& name : request.names) {
        if (name.empty()) continue;
        asio::error_code notAddress;
        asio::ip::make_address(name, notAddress);
        // Builds OpenSSL's list syntax: the names "a" and "b" give "DNS:a,DNS:b". Addresses get
        // the IP prefix, because clients match them only against that kind of entry.
        san += (san.empty() ? "" : ",") + std::string(notAddress ? "DNS:" : "IP:") + name;
    }
    // Signing comes last because the signature covers everything set before it. An authority may
    // sign certificates and revocation lists; any other certificate is limited to digital
    // signatures and server use.
    ok = ok && (san.empty() || AddExtension(c, signer, NID_subject_alt_name, san)) &&
         AddExtension(c, signer, NID_basic_constraints,
                      request.authority ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
         AddExtension(
             c, signer, NID_key_usage,
             request.authority ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") &&
         AddExtension(c, signer, NID_subject_key_identifier, "hash") &&
         (request.authority || AddExtension(c, signer, NID_ext_key_usage, "serverAuth")) &&
         X509_sign(c, issuerKey ? issuerKey.get() : key.get(), EVP_sha256());
    if (!ok) return *why += OpenSslError("OpenSSL refused it"), false;
    out->certificatePem = Pem(
        [](BIO* b, const void* x) {
            return PEM_write_bio_X509(b, static_cast<X509*>(const_cast<void*>(x))) == 1;
        },
        c);
    // Written without a passphrase, so whoever stores this text must protect it.
    out->keyPem = Pem(
        [](BIO* b, const void* k) {
            return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(const_cast<void*>(k)),
                                            nullptr, nullptr, 0, nullptr, nullptr) == 1;
        },
        key.get());
    // Taken after signing, as the digest covers the signature too.
    out->fingerprint = FingerprintOf(c);
    if (out->certificatePem.empty() || out->keyPem.empty()) return *why += "no PEM text", false;
    why->clear();
    return true;
}

}  // namespace zel::tls
