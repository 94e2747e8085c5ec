// OpenSSL DTLS 1.2 over memory BIOs, driven by the caller's instants, and the
// self-signed P-256 certificate of a session.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>

#include "base/random.hpp"
#include "ossl_util.hpp"
#include "rilk/crypto/ossl.hpp"

namespace rilk {

namespace {

using namespace std::chrono_literals;

// Passed to SSL_set_mtu in attach, so OpenSSL splits handshake flights into datagrams of at most
// 1150 bytes instead of asking the BIO for a size.
constexpr std::size_t kMtu = 1150;
// Limit on datagrams waiting in out_. With 10 queued the 11th is refused, which fails a handshake,
// so the caller has to drain next_output between calls.
constexpr std::size_t kMaxOutgoing = 10;
constexpr std::chrono::microseconds kFirstRto = 1s;
// With the wait doubling from kFirstRto, a flight sent at 0 s is resent at 1, 3, 7 and 15 s, and
// the deadline at 31 s gives up.
constexpr int kMaxRetransmits = 4;
// Counted from the construction of the instance, not from its first datagram, so time spent idle
// before the handshake uses it up too.
constexpr std::chrono::seconds kConnectTimeout = 40s;
// OpenSSL's own timer runs on the real clock; it is kept a little shorter than ours so
// that, when the caller's instants follow the real clock, OpenSSL performs the
// retransmission itself (with fresh record numbers).
constexpr unsigned int kOsslFirstRtoUs = 900000;
constexpr unsigned int kOsslMaxRtoUs = 60000000;
constexpr const char* kCipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";
constexpr const char* kSrtpProfiles =
    "SRTP_AEAD_AES_128_GCM:SRTP_AEAD_AES_256_GCM:SRTP_AES128_CM_SHA1_80";
constexpr const char* kExporterLabel = "EXTRACTOR-dtls_srtp";

// The three deleters let unique_ptr give back OpenSSL objects. Each call drops one reference, so a
// certificate or key that an SSL_CTX also holds outlives the local pointer.
struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

int accept_any_certificate(int, X509_STORE_CTX*) {
    // The peer's identity is its certificate fingerprint, checked by the session.
    return 1;
}

class OsslDtlsInstance;

// Declared ahead because attach needs the method table, while the table's write callback needs the
// complete class.
BIO_METHOD* out_bio_method();

// One DTLS connection without sockets or threads. The caller feeds datagrams to receive and time
// to on_timeout, then polls next_output until it returns Timeout. OpenSSL reads from a memory BIO
// and writes through a custom BIO that lands in on_datagram, which queues each datagram in out_
// and keeps a copy in flight_ for resending. Once failed_ is set, receive, on_timeout and
// send_application_data all return that same error. OpenSSL holds raw pointers to the object, so
// it must stay at one address, hence no copying.
class OsslDtlsInstance final : public DtlsInstance {
  public:
    OsslDtlsInstance(SSL_CTX* ctx, SSL* ssl, Instant now)
        : ctx_(ctx), ssl_(ssl), base_(now), now_(now) {}

    ~OsslDtlsInstance() override {
        SSL_free(ssl_);  // frees both BIOs
        SSL_CTX_free(ctx_);
    }
    OsslDtlsInstance(const OsslDtlsInstance&) = delete;
    OsslDtlsInstance& operator=(const OsslDtlsInstance&) = delete;

    // Attaches the BIOs and callbacks; false when OpenSSL refuses.
    bool attach() {
        BIO* rbio = BIO_new(BIO_s_mem());
        BIO* wbio = BIO_new(out_bio_method());
        if (rbio == nullptr || wbio == nullptr) {
            BIO_free(rbio);
            BIO_free(wbio);
            return false;
        }
        // An empty memory BIO would otherwise read as end of file. With -1 it reports retry, which
        // drive sees as SSL_ERROR_WANT_READ and treats as waiting for the next datagram.
        BIO_set_mem_eof_return(rbio, -1);
        BIO_set_data(wbio, this);
        // From here the SSL owns both BIOs, so later failures must not free them; rbio_ is only a
        // borrowed pointer for receive.
        SSL_set_bio(ssl_, rbio, wbio);
        rbio_ = rbio;
        SSL_set_app_data(ssl_, this);
        DTLS_set_timer_cb(ssl_, &OsslDtlsInstance::timer_cb);
        SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
        if (SSL_set_mtu(ssl_, kMtu) <= 0) return false;  // returns the MTU it took
        // Passive is the default and matches active_ being false; set_client can still switch it
        // before the handshake starts.
        SSL_set_accept_state(ssl_);
        return true;
    }

    std::string_view debug() const override { return "OsslDtlsInstance"; }

    void set_client(bool active) override {
        // The role is fixed once the handshake has begun, so a late call is ignored without an
        // error.
        if (started_) return;
        active_ = active;
        if (active)
            SSL_set_connect_state(ssl_);
        else
            SSL_set_accept_state(ssl_);
    }

    bool is_active() const override { return active_; }

    std::expected<void, DtlsImplError> receive(ByteView datagram) override {
        if (failed_) return std::unexpected(*failed_);
        if (datagram.empty()) return {};
        if (!started_) {
            if (active_) return {};  // nothing to answer before our own hello
            // A passive instance starts with the first datagram that reaches it, which also makes
            // on_timeout and next_deadline begin to count.
            started_ = true;
        }
        // A memory BIO is a byte stream without datagram borders. Dropping leftovers first makes
        // OpenSSL see exactly this datagram and not the tail of an earlier one joined to it.
        BIO_reset(rbio_);
        if (BIO_write(rbio_, datagram.data(), static_cast<int>(datagram.size())) <= 0)
            return fail("receive buffer refused the datagram");
        // Armed before drive so that the first datagram written in answer replaces the old
        // flight_. If nothing is written, the old flight stays and can still be resent.
        new_flight_pending_ = true;
        wrote_flight_ = false;
        auto r = drive();
        new_flight_pending_ = false;
        if (!r) return r;
        // Writing an answer means the handshake moved on, so the backoff starts again at 1 s with
        // no retransmissions counted. Clearing the deadline lets sync_timer set a new one;
        // otherwise it would keep the old value.
        if (wrote_flight_) {
            rto_ = kFirstRto;
            retransmits_ = 0;
            deadline_.reset();
        }
        sync_timer();
        return {};
    }

    std::expected<void, DtlsImplError> on_timeout(Instant now) override {
        // Time never runs backwards here. receive has no instant of its own, so deadlines set
        // there count from the latest value stored by this line.
        if (now > now_) now_ = now;
        if (failed_) return std::unexpected(*failed_);
        // An active instance sends its first hello here. next_deadline reports nothing before the
        // start, so the caller must call on_timeout once after set_client without waiting to be
        // asked.
        if (active_ && !started_) {
            started_ = true;
            new_flight_pending_ = true;
            auto r = drive();
            new_flight_pending_ = false;
            if (!r) return r;
            sync_timer();
            return {};
        }
        if (!started_ || connected_) return {};
        if (now_ - base_ >= kConnectTimeout) return fail("DTLS handshake timed out");
        if (deadline_ && now_ >= *deadline_) {
            if (retransmits_ >= kMaxRetransmits)
                return fail("DTLS handshake timed out: flight retransmitted 4 times");
            // Cleared just before the call so that timer_cb, run by OpenSSL only when its own
            // timer has expired, can show whether OpenSSL resent the flight itself.
            ossl_retransmitted_ = false;
            if (DTLSv1_handle_timeout(ssl_) < 0)
                return fail(ossl::error_text("retransmission failed"));
            if (!ossl_retransmitted_) {
                // OpenSSL's real-clock timer has not run out yet: resend the flight as it was.
                for (const auto& d : flight_) {
                    if (!queue_datagram(d.data(), d.size(), false))
                        return fail("transmit queue full");
                }
            }
            ++retransmits_;
            // The wait doubles after each resend: a deadline met at 1 s sets rto_ to 2 s and the
            // next deadline to 3 s.
            rto_ *= 2;
            deadline_ = now_ + rto_;
        }
        sync_timer();
        return {};
    }

    DtlsOutput next_output(MutByteView scratch) override {
        // Events go out before packets, and packets before the timeout, so the caller learns of
        // the peer certificate and keys before it sends the last handshake datagrams.
        if (!events_.empty()) {
            DtlsOutput ev = std::move(events_.front());
            events_.pop_front();
            return ev;
        }
        if (!out_.empty()) {
            std::vector<std::uint8_t> d = std::move(out_.front());
            out_.pop_front();
            // The datagram has already left the queue, so one that does not fit is dropped. The
            // error is reported once and failed_ is not set.
            if (d.size() > scratch.size())
                return dtls_output::Error{
                    DtlsImplError{"outgoing datagram larger than the buffer"}};
            std::memcpy(scratch.data(), d.data(), d.size());
            return dtls_output::Packet{d.size()};
        }
        // Nothing is left to hand over, so this value ends the caller's polling loop until the
        // next input or deadline.
        return dtls_output::Timeout{next_deadline()};
    }

    std::expected<void, DtlsImplError> send_application_data(ByteView data) override {
        if (failed_) return std::unexpected(*failed_);
        if (!connected_) return std::unexpected(DtlsImplError{"DTLS not connected"});
        if (data.empty()) return {};
        // The encrypted record does not come back from SSL_write; it reaches out_ through
        // on_datagram and leaves by next_output.
        int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (r <= 0) return fail(ossl::error_text("write failed"));
        return {};
    }

    // Called by the outgoing BIO for each datagram OpenSSL writes.
    int on_datagram(const char* data, int len) {
        if (len <= 0) return 0;
        // Only the first datagram of a new flight clears the copy. The following ones are
        // appended, so a flight of three datagrams is kept as three entries in their order.
        if (new_flight_pending_) {
            flight_.clear();
            new_flight_pending_ = false;
        }
        wrote_flight_ = true;
        flight_.emplace_back(reinterpret_cast<const std::uint8_t*>(data),
                             reinterpret_cast<const std::uint8_t*>(data) + len);
        // A full queue returns -1, which OpenSSL takes as a write error, and queue_full_ lets
        // drive report the real cause in place of a general one.
        if (!queue_datagram(reinterpret_cast<const std::uint8_t*>(data),
                            static_cast<std::size_t>(len), true))
            return -1;
        return len;
    }

  private:
    // OpenSSL asks here for the length of its next timer. A previous value of 0 means a fresh
    // timer; any other value means the last one ran out and a retransmission follows, so 900000
    // becomes 1800000 microseconds.
    static unsigned int timer_cb(SSL* ssl, unsigned int previous_us) {
        auto* self = static_cast<OsslDtlsInstance*>(SSL_get_app_data(ssl));
        if (previous_us == 0) return kOsslFirstRtoUs;
        if (self != nullptr) {
            self->ossl_retransmitted_ = true;
            self->new_flight_pending_ = true;  // the resent flight replaces the kept copy
        }
        return std::min(previous_us * 2, kOsslMaxRtoUs);
    }

    // from_ossl separates a refusal inside an OpenSSL call, which must be remembered in
    // queue_full_, from one in the resend loop of on_timeout, which fails directly.
    bool queue_datagram(const std::uint8_t* data, std::size_t len, bool from_ossl) {
        if (out_.size() >= kMaxOutgoing) {
            if (from_ossl) queue_full_ = true;
            return false;
        }
        out_.emplace_back(data, data + len);
        return true;
    }

    // Stores the error for good and returns it, so callers can end with a single return. Dropping
    // the deadline stops further retransmission.
    std::unexpected<DtlsImplError> fail(std::string text) {
        failed_ = DtlsImplError{std::move(text)};
        deadline_.reset();
        return std::unexpected(*failed_);
    }

    // Moves OpenSSL as far as the input allows: the handshake until it completes, and on later
    // calls the reading of application data.
    std::expected<void, DtlsImplError> drive() {
        // SSL_get_error also looks at the thread's error queue, so an entry left by unrelated work
        // could turn a plain wait for input into a failure.
        ERR_clear_error();
        if (!connected_) {
            int r = SSL_do_handshake(ssl_);
            if (r == 1) return on_connected();
            int e = SSL_get_error(ssl_, r);
            // Tested before the retry codes so that a refused datagram ends the handshake whatever
            // code OpenSSL derives from it.
            if (queue_full_) return fail("transmit queue full");
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return {};
            return fail(ossl::error_text("handshake failed"));
        }
        std::uint8_t buf[2048];
        for (;;) {
            // One call returns at most 2048 bytes and the loop fetches the rest, so a record of
            // 3000 bytes arrives as two events of 2048 and 952 bytes.
            int r = SSL_read(ssl_, buf, sizeof buf);
            if (r > 0) {
                events_.push_back(
                    dtls_output::ApplicationData{std::vector<std::uint8_t>(buf, buf + r)});
                continue;
            }
            int e = SSL_get_error(ssl_, r);
            // A close from the peer shows up as ZERO_RETURN and just ends the loop, with neither
            // an event nor an error.
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_ZERO_RETURN)
                return {};
            if (queue_full_) return fail("transmit queue full");
            return fail(ossl::error_text("read failed"));
        }
    }

    // Queues the results in the order PeerCert, KeyingMaterial, Connected. A failure here sets
    // failed_ and is delivered as an Error event behind PeerCert, while the function itself
    // returns success; later calls then return the stored error.
    std::expected<void, DtlsImplError> on_connected() {
        connected_ = true;
        deadline_.reset();
        // The certificate comes first so that it is checked before keys are installed
        // and before the connection is reported.
        std::vector<std::uint8_t> der;
        if (X509* peer = SSL_get1_peer_certificate(ssl_)) {
            int n = i2d_X509(peer, nullptr);
            if (n > 0) {
                der.resize(static_cast<std::size_t>(n));
                // i2d_X509 moves the pointer it is given past the written bytes, so it gets a
                // copy. The first call with null only measures the length.
                unsigned char* p = der.data();
                i2d_X509(peer, &p);
            }
            X509_free(peer);
        }
        // Queued even when der is empty; check_peer_fingerprint never reports a match for an empty
        // certificate.
        events_.push_back(dtls_output::PeerCert{std::move(der)});
        SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_);
        std::optional<SrtpSuite> suite =
            profile ? srtp_suite_from_id(static_cast<std::uint16_t>(profile->id)) : std::nullopt;
        // No suite means that no profile was negotiated or that srtp_suite_from_id does not know
        // its id. Without one the amount of keying material is unknown.
        if (!suite) {
            auto e = fail("no common SRTP protection profile");
            events_.push_back(dtls_output::Error{e.error()});
            return {};
        }
        std::vector<std::uint8_t> km(srtp_suite_params(*suite).keying_material_len);
        if (SSL_export_keying_material(ssl_, km.data(), km.size(), kExporterLabel,
                                       std::strlen(kExporterLabel), nullptr, 0, 0) != 1) {
            auto e = fail(ossl::error_text("keying material export failed"));
            events_.push_back(dtls_output::Error{e.error()});
            return {};
        }
        events_.push_back(dtls_output::KeyingMaterial{rilk::KeyingMaterial{std::move(km)}, *suite});
        events_.push_back(dtls_output::Connected{});
        return {};
    }

    // Follows OpenSSL only in whether a timer runs; the instant itself comes from now_ and rto_.
    // An existing deadline is kept, so repeated calls do not push it back.
    void sync_timer() {
        timeval tv{};
        bool running = DTLSv1_get_timeout(ssl_, &tv) == 1;
        if (!running || connected_ || failed_) {
            deadline_.reset();
            return;
        }
        if (!deadline_) deadline_ = now_ + rto_;
    }

    // After the start and before the connection, this is the earlier of the retransmission and the
    // connect limit. With base_ at 0 s, a deadline of 31 s wins over 40 s.
    Instant next_deadline() const {
        if (failed_ || connected_ || !started_) return not_happening();
        Instant connect = base_ + kConnectTimeout;
        return deadline_ ? std::min(*deadline_, connect) : connect;
    }

    SSL_CTX* ctx_;
    SSL* ssl_;
    // Borrowed; the SSL owns it and frees it.
    BIO* rbio_ = nullptr;
    Instant base_;
    Instant now_;
    bool active_ = false;
    bool started_ = false;
    bool connected_ = false;
    bool queue_full_ = false;
    std::optional<DtlsImplError> failed_;
    std::deque<std::vector<std::uint8_t>> out_;
    std::deque<DtlsOutput> events_;
    // The latest flight as raw datagrams, resent byte for byte when OpenSSL's own timer has not
    // yet expired.
    std::vector<std::vector<std::uint8_t>> flight_;
    bool new_flight_pending_ = false;
    bool wrote_flight_ = false;
    bool ossl_retransmitted_ = false;
    std::optional<Instant> deadline_;
    std::chrono::microseconds rto_ = kFirstRto;
    int retransmits_ = 0;
};

int out_bio_write(BIO* bio, const char* data, int len) {
    auto* self = static_cast<OsslDtlsInstance*>(BIO_get_data(bio));
    if (self == nullptr) return -1;
    return self->on_datagram(data, len);
}

// OpenSSL flushes after writing a flight and needs a positive answer to go on. Other requests get
// 0, meaning not supported.
long out_bio_ctrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        default:
            return 0;
    }
}

int out_bio_create(BIO* bio) {
    // A custom BIO starts uninitialised, and BIO_write refuses it until this flag is set.
    BIO_set_init(bio, 1);
    return 1;
}

// Nothing to release, because the BIO's data pointer is the instance, which owns the BIO through
// its SSL.
int out_bio_destroy(BIO*) {
    return 1;
}

BIO_METHOD* out_bio_method() {
    // Built once on first use, under the language's thread-safe static initialisation, then shared
    // by all connections and never freed.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rilk dtls datagrams");
        if (m == nullptr) return m;
        BIO_meth_set_write(m, out_bio_write);
        BIO_meth_set_ctrl(m, out_bio_ctrl);
        BIO_meth_set_create(m, out_bio_create);
        BIO_meth_set_destroy(m, out_bio_destroy);
        return m;
    }();
    return method;
}

CryptoError config_error(std::string_view text) {
    return CryptoError::other("OpenSSL config creation failed: " + std::string(text));
}

// The length is passed explicitly, so value needs no terminating zero. The -1 appends the entry at
// the end and the 0 makes it a component of its own.
bool add_utf8_entry(X509_NAME* name, int nid, std::string_view value) {
    return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
}

}  // namespace

std::string_view OsslDtlsProvider::debug() const {
    return "OsslDtlsProvider";
}

// Makes a fresh P-256 key, stores it as PKCS#8 DER and signs an X.509 certificate with it. Any
// failing step gives nullopt, with the OpenSSL error queue emptied so that later calls do not pick
// up its entries.
std::optional<DtlsCert> OsslDtlsProvider::generate_certificate() const {
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
    {
        EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
        EVP_PKEY* raw = nullptr;
        bool ok = kctx != nullptr && EVP_PKEY_keygen_init(kctx) == 1 &&
                  EVP_PKEY_CTX_set_ec_paramgen_curve_nid(kctx, NID_X9_62_prime256v1) == 1 &&
                  EVP_PKEY_keygen(kctx, &raw) == 1;
        EVP_PKEY_CTX_free(kctx);
        if (!ok) {
            EVP_PKEY_free(raw);
            ERR_clear_error();
            return std::nullopt;
        }
        key.reset(raw);
    }
    DtlsCert out;
    {
        PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key.get());
        int n = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr) : -1;
        if (n > 0) {
            out.private_key.resize(static_cast<std::size_t>(n));
            unsigned char* p = out.private_key.data();
            i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
        }
        PKCS8_PRIV_KEY_INFO_free(p8);
        if (n <= 0) {
            ERR_clear_error();
            return std::nullopt;
        }
    }
    std::unique_ptr<X509, X509Free> cert(X509_new());
    // X.509 counts versions from zero, so 2 means version 3.
    std::uint8_t serial[16];
    tavro::random_bytes(serial);
    bool ok = cert != nullptr && X509_set_version(cert.get(), 2) == 1;
    if (ok) {
        BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
        ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
        BN_free(bn);
    }
    if (ok) {
        X509_NAME* name = X509_NAME_new();
        ok = name != nullptr && add_utf8_entry(name, NID_organizationName, "DTLS") &&
             add_utf8_entry(name, NID_commonName, "DTLS Peer") &&
             X509_set_subject_name(cert.get(), name) == 1 &&
             X509_set_issuer_name(cert.get(), name) == 1;
        X509_NAME_free(name);
    }
    if (ok) {
        std::time_t now = std::time(nullptr);
        ok = X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &now) != nullptr &&
             X509_time_adj_ex(X509_getm_notAfter(cert.get()), 365, 0, &now) != nullptr;
    }
    ok = ok && X509_set_pubkey(cert.get(), key.get()) == 1 &&
         X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (ok) {
        int n = i2d_X509(cert.get(), nullptr);
        ok = n > 0;
        if (ok) {
            out.certificate.resize(static_cast<std::size_t>(n));
            unsigned char* p = out.certificate.data();
            i2d_X509(cert.get(), &p);
        }
    }
    ERR_clear_error();
    if (!ok) return std::nullopt;
    return out;
}

// Builds a new SSL_CTX for each connection, since the certificate belongs to the session. Errors
// come back as CryptoError::other with a common prefix.
std::expected<std::unique_ptr<DtlsInstance>, CryptoError> OsslDtlsProvider::create_dtls_instance(
    const DtlsCert& cert, Instant now, DtlsVersion version) const {
    if (version == DtlsVersion::Dtls13)
        return std::unexpected(config_error("DTLS 1.3 is not available"));
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(DTLS_method()));
    if (!ctx) return std::unexpected(config_error(ossl::error_text()));
    // Equal minimum and maximum pin the connection to DTLS 1.2, although DTLS_method could
    // negotiate other versions.
    if (SSL_CTX_set_min_proto_version(ctx.get(), DTLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), DTLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx.get(), kCipherList) != 1 ||
        SSL_CTX_set1_groups_list(ctx.get(), kGroups) != 1)
        return std::unexpected(config_error(ossl::error_text()));
    // Note: returns 0 on success.
    if (SSL_CTX_set_tlsext_use_srtp(ctx.get(), kSrtpProfiles) != 0)
        return std::unexpected(config_error(ossl::error_text("SRTP profiles refused")));
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // As server this requests the client's certificate and fails the handshake if none arrives.
    // The callback accepts its chain, since a self-signed certificate would not pass the normal
    // check.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       accept_any_certificate);

    // d2i functions advance the pointer they are given, so local copies are passed for both the
    // certificate and the key.
    const unsigned char* p = cert.certificate.data();
    std::unique_ptr<X509, X509Free> x509(
        d2i_X509(nullptr, &p, static_cast<long>(cert.certificate.size())));
    const unsigned char* k = cert.private_key.data();
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(cert.private_key.size())));
    if (!x509 || !pkey)
        return std::unexpected(config_error(ossl::error_text("certificate or key not readable")));
    if (SSL_CTX_use_certificate(ctx.get(), x509.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), pkey.get()) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1)
        return std::unexpected(config_error(ossl::error_text("certificate and key do not match")));

    SSL* ssl = SSL_new(ctx.get());
    if (ssl == nullptr) return std::unexpected(config_error(ossl::error_text()));
    // The instance now owns both ctx and ssl, so if attach fails its destructor releases them.
    auto inst = std::make_unique<OsslDtlsInstance>(ctx.release(), ssl, now);
    if (!inst->attach())
        return std::unexpected(config_error(ossl::error_text("connection set-up failed")));
    return inst;
}

}  // namespace rilk
