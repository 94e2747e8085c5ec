// Server frames into the signaling reader: any text decodes as an envelope or fails
// cleanly, every record reads its "d" or fails cleanly, and a decoded envelope written
// again decodes to the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sylde/signaling/payloads.hpp"
#include "sylde/signaling/signaling.hpp"

namespace {

template <typename... R>
void read_all(const sylde::SignalJson& d) {
    (static_cast<void>(sylde::read_record<R>(d)), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = sylde::SignalingMessage::decode(text);
    if (!message) return 0;
    if (message->d) {
        using namespace sylde;
        read_all<ReadyPayload, IdentifyPayload, ErrorPayload, AudioCodec, VideoCodec,
                 HeaderExtension, PlayoutPolicy, CodecProfile, IceParameters, IceCandidate,
                 DtlsFingerprint, DtlsParameters, TransportInfo, TurnCredentials, ExistingProducer,
                 ExistingParticipant, RoomJoinedPayload, ProducerCreatedPayload, SlotInfo,
                 SlotsOpenedPayload, ConsumerCreatedPayload, ReceptionEntry, ReceptionPayload,
                 ActiveSpeakerEntry, ActiveSpeakerPayload, NewProducerPayload,
                 ProducerClosedPayload, PauseResumePayload, SlotAssignment, SlotAssignmentPayload,
                 DisconnectedPayload>(*message->d);
    }
    auto written = message->encode();
    if (!written) std::abort();
    auto again = sylde::SignalingMessage::decode(*written);
    if (!again || again->op != message->op || again->d != message->d) std::abort();
    return 0;
}
