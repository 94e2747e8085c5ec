#pragma once
// Every payload record of payloads.hpp, for the definitions made once per record:
// SYLDE_SIGNALING_RECORDS(X) expands X(Type) for each.

#define SYLDE_SIGNALING_RECORDS(X) \
    X(ReadyPayload)                \
    X(IdentifyPayload)             \
    X(ErrorPayload)                \
    X(AudioCodec)                  \
    X(VideoCodec)                  \
    X(HeaderExtension)             \
    X(PlayoutPolicy)               \
    X(CodecProfile)                \
    X(IceParameters)               \
    X(IceCandidate)                \
    X(DtlsFingerprint)             \
    X(DtlsParameters)              \
    X(TransportInfo)               \
    X(TurnCredentials)             \
    X(ExistingProducer)            \
    X(ExistingParticipant)         \
    X(RoomJoinedPayload)           \
    X(ProducerCreatedPayload)      \
    X(SlotInfo)                    \
    X(SlotsOpenedPayload)          \
    X(ConsumerCreatedPayload)      \
    X(ReceptionEntry)              \
    X(ReceptionPayload)            \
    X(ActiveSpeakerEntry)          \
    X(ActiveSpeakerPayload)        \
    X(NewProducerPayload)          \
    X(ProducerClosedPayload)       \
    X(PauseResumePayload)          \
    X(SlotAssignment)              \
    X(SlotAssignmentPayload)       \
    X(DisconnectedPayload)
