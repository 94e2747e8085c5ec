/*
 * Puts SRTP keys straight into a session and marks DTLS as connected, for either role.
 */
#include "rilk/testing/rtc_test_access.hpp"

#include "rilk/rtp/srtp.hpp"
#include "rtc/inner.hpp"

namespace rilk {

void RtcTestAccess::use_keys(Rtc& rtc, SrtpSuite suite, const KeyingMaterial& material) {
    install(rtc, suite, material, true);
}

void RtcTestAccess::use_server_keys(Rtc& rtc, SrtpSuite suite, const KeyingMaterial& material) {
    install(rtc, suite, material, false);
}

void RtcTestAccess::install(Rtc& rtc, SrtpSuite suite, const KeyingMaterial& material,
                            bool client) {
    Rtc::Inner& r = *rtc.inner_;
    // Random draws during the installation come from the session's own seeded source.
    const SeededRngScope scope(r.seeded());
    // A role chosen earlier is kept.
    if (!r.dtls_active) {
        r.dtls_active = client;
        r.dtls->set_client(client);
    }
    // Each side receives with the key the other sends with.
    r.session.srtp_rx = SrtpKey::new_(suite, *r.provider, material, !client);
    r.session.srtp_tx = SrtpKey::new_(suite, *r.provider, material, client);
    r.dtls_connected = true;
}

}  // namespace rilk
