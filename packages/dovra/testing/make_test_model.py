"""Writes a tiny whisper.cpp model whose transcript is known: whatever the audio, it
transcribes to SENTENCE and detects the language LANGUAGE, at every thread count.

Usage: make_test_model.py OUT [--state N] [--layers N]

Layout (little-endian): magic, 11 hyper-parameters, mel filters, vocabulary, then every
tensor the loader expects (dims, name length, type, shape fastest axis first, name, data).
The encoder is all zeros. Every decoder block's output projections (self-attention,
cross-attention, MLP) are zero, so the decoder's residual stream is the token embedding plus
the position embedding; the position embedding of position 2 + k points along the k-th
token of the sentence (then end of text), far stronger than any token embedding, and the
tied output projection picks that token. Position 0 points at the language token, which is
what language detection reads after the start-of-transcript token.
"""
import struct
import sys

SENTENCE = [" Tavro", " notes", " speak", " clearly", " today", "."]
LANGUAGE = "de"
LANGUAGE_ID = 2  # index of "de" in whisper.cpp's language table

N_VOCAB = 51865  # multilingual: special tokens follow the 50257 text tokens
TEXT_TOKENS = 50257
EOT = 50257
SOT = 50258
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
N_MELS = 80

F32, F16 = 0, 1
POSITION = 1000.0  # position embedding strength
TOKEN = 10.0  # token embedding strength


def main():
    out = sys.argv[1]
    n = 16
    if "--state" in sys.argv:
        n = int(sys.argv[sys.argv.index("--state") + 1])
    layers = 1
    if "--layers" in sys.argv:
        layers = int(sys.argv[sys.argv.index("--layers") + 1])
    assert n >= len(SENTENCE) + 2 and layers >= 1

    f = open(out, "wb")
    w = f.write
    w(struct.pack("<i", 0x67676D6C))
    # n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx,
    # n_text_state, n_text_head, n_text_layer, n_mels, ftype (1: F16 weights)
    w(struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, n, 1, layers, N_TEXT_CTX, n, 1, layers, N_MELS, 1))
    w(struct.pack("<ii", N_MELS, 201))
    w(bytes(N_MELS * 201 * 4))

    words = {i + 1: t.encode() for i, t in enumerate(SENTENCE)}
    words[len(SENTENCE) + 1] = b" "  # the loader's blank-suppression looks it up
    w(struct.pack("<i", TEXT_TOKENS))
    for i in range(TEXT_TOKENS):
        word = words.get(i, b"<%d>" % i)
        w(struct.pack("<I", len(word)))
        w(word)

    def tensor(name, shape, kind, values=None):
        count = 1
        for d in shape:
            count *= d
        w(struct.pack("<iii", len(shape), len(name), kind))
        w(struct.pack("<%di" % len(shape), *shape))
        w(name.encode())
        size = 4 if kind == F32 else 2
        if values is None:
            w(bytes(count * size))
        else:
            assert len(values) == count
            w(struct.pack("<%d%s" % (count, "f" if kind == F32 else "e"), *values))

    def block(prefix, cross):
        tensor(prefix + "mlp_ln.weight", [n], F32)
        tensor(prefix + "mlp_ln.bias", [n], F32)
        tensor(prefix + "mlp.0.weight", [n, 4 * n], F16)
        tensor(prefix + "mlp.0.bias", [4 * n], F32)
        tensor(prefix + "mlp.2.weight", [4 * n, n], F16)
        tensor(prefix + "mlp.2.bias", [n], F32)
        kinds = ["attn"] + (["cross_attn"] if cross else [])
        for a in kinds:
            tensor(prefix + a + "_ln.weight", [n], F32)
            tensor(prefix + a + "_ln.bias", [n], F32)
            tensor(prefix + a + ".query.weight", [n, n], F16)
            tensor(prefix + a + ".query.bias", [n], F32)
            tensor(prefix + a + ".key.weight", [n, n], F16)
            tensor(prefix + a + ".value.weight", [n, n], F16)
            tensor(prefix + a + ".value.bias", [n], F32)
            tensor(prefix + a + ".out.weight", [n, n], F16)
            tensor(prefix + a + ".out.bias", [n], F32)

    tensor("encoder.positional_embedding", [n, N_AUDIO_CTX], F32)
    tensor("encoder.conv1.weight", [3, N_MELS, n], F16)
    tensor("encoder.conv1.bias", [1, n], F32)
    tensor("encoder.conv2.weight", [3, n, n], F16)
    tensor("encoder.conv2.bias", [1, n], F32)
    tensor("encoder.ln_post.weight", [n], F32)
    tensor("encoder.ln_post.bias", [n], F32)
    for i in range(layers):
        block("encoder.blocks.%d." % i, False)

    # Directions: axis k for the k-th sentence token, then end of text, then the language.
    axis_eot = len(SENTENCE)
    axis_lang = len(SENTENCE) + 1
    targets = {}  # token id -> axis
    for k, word in enumerate(SENTENCE):
        targets[k + 1] = k
    targets[EOT] = axis_eot
    targets[SOT + 1 + LANGUAGE_ID] = axis_lang

    pe = [0.0] * (n * N_TEXT_CTX)
    for p in range(N_TEXT_CTX):
        if p == 0:
            axis = axis_lang
        elif 2 <= p < 2 + len(SENTENCE):
            axis = p - 2
        else:
            axis = axis_eot
        pe[p * n + axis] = POSITION
    tensor("decoder.positional_embedding", [n, N_TEXT_CTX], F32, pe)

    te = bytearray(N_VOCAB * n * 2)
    one = struct.pack("<e", TOKEN)
    for token, axis in targets.items():
        at = (token * n + axis) * 2
        te[at:at + 2] = one
    w(struct.pack("<iii", 2, len("decoder.token_embedding.weight"), F16))
    w(struct.pack("<2i", n, N_VOCAB))
    w(b"decoder.token_embedding.weight")
    w(bytes(te))

    tensor("decoder.ln.weight", [n], F32, [1.0] * n)
    tensor("decoder.ln.bias", [n], F32)
    for i in range(layers):
        block("decoder.blocks.%d." % i, True)
    f.close()


if __name__ == "__main__":
    main()
