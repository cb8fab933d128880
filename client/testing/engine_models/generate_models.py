#!/usr/bin/env python3
"""Writes speech and language models with real architectures and seeded random weights, for the
tests and benchmarks that run the real local servers. Their output text is meaningless: what is
real is the file format, the shapes and so the compute cost.

  generate_models.py whisper <out.bin> [--shape micro|small|turbo] [--fixed-decode]
  generate_models.py qwen2 <out.gguf> --vocab <ggml-vocab-qwen2.gguf> [--shape micro|0.5b]
  generate_models.py projector <out.gguf> [--shape micro|0.5b]   (image and audio, for that qwen2)

--fixed-decode makes the speech decoder's output independent of the audio: every 30 s window
decodes to one word and the window's closing timestamp, the same for any thread count (random
weights otherwise let float rounding change how long the decoder runs). The encoder is untouched.

Only the standard library: a block of random values is made once from the seed and repeated, which
keeps a gigabyte-sized file quick to write.
"""
import argparse
import os
import random
import struct
import sys

# ggml tensor types
F32, F16, Q5_0, Q5_1, Q8_0 = 0, 1, 6, 7, 8


class Weights:
    """Seeded random tensor bytes of a given ggml type."""

    def __init__(self, seed, scale):
        rng = random.Random(seed)
        n = 1 << 16
        self.f32 = struct.pack(f"<{n}f", *(rng.gauss(0.0, scale) for _ in range(n)))
        self.f16 = struct.pack(f"<{n}e", *(rng.gauss(0.0, scale) for _ in range(n)))
        # Quantised blocks: a fixed small scale and random quants.
        d = struct.pack("<e", scale / 8)
        m = struct.pack("<e", -scale * 2)
        blocks5 = []
        for _ in range(2048):
            blocks5.append(d + m + rng.randbytes(4) + rng.randbytes(16))
        self.q5_1 = b"".join(blocks5)
        self.q5_0 = b"".join(d + rng.randbytes(4) + rng.randbytes(16) for _ in range(2048))
        blocks8 = []
        for _ in range(2048):
            blocks8.append(struct.pack("<e", scale / 64) + rng.randbytes(32))
        self.q8_0 = b"".join(blocks8)
        self.offset = 0

    @staticmethod
    def nbytes(ttype, count):
        if ttype == F32:
            return count * 4
        if ttype == F16:
            return count * 2
        if ttype == Q5_0:
            return count // 32 * 22
        if ttype == Q5_1:
            return count // 32 * 24
        if ttype == Q8_0:
            return count // 32 * 34
        raise ValueError(ttype)

    @staticmethod
    def constant_row(ttype, n, value):
        """n values all equal to `value`, in `ttype`'s encoding."""
        if ttype == F32:
            return struct.pack("<f", value) * n
        if ttype == F16:
            return struct.pack("<e", value) * n
        if ttype == Q5_1:  # d*q + m with d = 0
            return (struct.pack("<ee", 0.0, value) + bytes(20)) * (n // 32)
        if ttype == Q5_0:  # d*(q - 16) with every q = 0
            return (struct.pack("<e", -value / 16) + bytes(20)) * (n // 32)
        if ttype == Q8_0:  # d*q with every q = 127
            return (struct.pack("<e", value / 127) + bytes([127]) * 32) * (n // 32)
        raise ValueError(ttype)

    def write(self, out, ttype, count, constant=None, rows=None):
        """`rows`, when given, is (row length, {row: value}): those rows hold the one value each."""
        if constant is not None:
            assert ttype == F32
            out.write(struct.pack("<f", constant) * count)
            return
        if rows is not None:
            row_len, values = rows
            data = bytearray()
            self.write(data, ttype, count)
            row_bytes = self.nbytes(ttype, row_len)
            for row, value in values.items():
                data[row * row_bytes:(row + 1) * row_bytes] = self.constant_row(ttype, row_len, value)
            out.write(data)
            return
        pattern = {F32: self.f32, F16: self.f16, Q5_0: self.q5_0, Q5_1: self.q5_1, Q8_0: self.q8_0}[ttype]
        unit = {F32: 4, F16: 2, Q5_0: 22, Q5_1: 24, Q8_0: 34}[ttype]
        total = self.nbytes(ttype, count)
        # Each tensor starts elsewhere in the pattern, so no two are the same.
        start = (self.offset * unit) % len(pattern)
        self.offset += 7919
        rotated = pattern[start:] + pattern[:start]
        whole, rest = divmod(total, len(rotated))
        emit = out.extend if isinstance(out, bytearray) else out.write
        for _ in range(whole):
            emit(rotated)
        emit(rotated[:rest])


WHISPER_SHAPES = {
    # n_vocab, audio_state, audio_head, audio_layer, text_state, text_head, text_layer, n_mels, ftype
    "micro": (51865, 64, 2, 1, 64, 2, 1, 80, F16),
    "small": (51865, 768, 12, 12, 768, 12, 12, 80, Q5_1),  # small, q5_1
    "turbo": (51866, 1280, 20, 32, 1280, 20, 4, 128, Q5_0),  # large-v3-turbo, q5_0
}


def whisper(path, shape, fixed_decode=False):
    n_vocab, a_state, a_head, a_layer, t_state, t_head, t_layer, n_mels, ftype = WHISPER_SHAPES[shape]
    a_ctx, t_ctx = 1500, 448
    # A fixed decode: the final norm's weight 0 and bias 1 make its output the same for any audio,
    # so each token's logit is its embedding row's sum. Chosen rows rank far above the random ones
    # (whose sums, and the log-sum of the first timestamps, stay within a few units): the closing
    # timestamp <|30.00|>, then end of text, then one word and English. The decoder's rules forbid
    # end of text and a late timestamp as the first token, so the word comes first; then the
    # timestamp wins over end of text and closes the window. Language detection picks English.
    n_languages = n_vocab - 51765 - 1
    eot, sot, first_word = 50257, 50258, 1000
    timestamp_begin = 50363 + n_languages - 98
    logits = {timestamp_begin + a_ctx: 46.0, eot: 31.0, first_word: 15.0, sot + 1: 15.0}
    fixed_rows = {row: logit / t_state for row, logit in logits.items()}
    weights = Weights(20240601, 0.02)
    wtype = ftype
    ctype = F32 if ftype == F32 else F16  # the convolutions
    tmp = path + ".tmp"
    with open(tmp, "wb") as out:
        out.write(struct.pack("<I", 0x67676D6C))
        # The header names the file type (ggml_ftype), not the tensor type.
        file_type = {F32: 0, F16: 1, Q8_0: 7, Q5_0: 8, Q5_1: 9}[ftype]
        out.write(struct.pack("<11i", n_vocab, a_ctx, a_state, a_head, a_layer, t_ctx, t_state, t_head, t_layer,
                              n_mels, file_type))
        # Mel filters: triangles over the 201 FFT bins.
        n_fft = 201
        out.write(struct.pack("<ii", n_mels, n_fft))
        filters = []
        for j in range(n_mels):
            centre = (j + 1) * (n_fft - 1) / (n_mels + 1)
            width = (n_fft - 1) / (n_mels + 1)
            for k in range(n_fft):
                filters.append(max(0.0, 1.0 - abs(k - centre) / width) * 0.02)
        out.write(struct.pack(f"<{len(filters)}f", *filters))
        # Text tokens; whisper adds its special tokens itself.
        n_text = 50257
        out.write(struct.pack("<i", n_text))
        for i in range(n_text):
            word = bytes([i]) if 32 <= i < 127 else (f" w{i}".encode() if i >= 256 else b"")
            out.write(struct.pack("<I", len(word)))
            out.write(word)

        def tensor(name, ne, ttype, constant=None, rows=None):
            if ttype in (Q5_0, Q5_1, Q8_0) and ne[0] % 32 != 0:
                ttype = F16
            out.write(struct.pack("<iii", len(ne), len(name), ttype))
            out.write(struct.pack(f"<{len(ne)}i", *ne))
            out.write(name.encode())
            count = 1
            for n in ne:
                count *= n
            weights.write(out, ttype, count, constant, rows)

        def norm(prefix, n, weight=1.0, bias=0.0):
            tensor(prefix + ".weight", [n], F32, weight)
            tensor(prefix + ".bias", [n], F32, bias)

        def attention(prefix, n):
            tensor(prefix + ".query.weight", [n, n], wtype)
            tensor(prefix + ".query.bias", [n], F32)
            tensor(prefix + ".key.weight", [n, n], wtype)
            tensor(prefix + ".value.weight", [n, n], wtype)
            tensor(prefix + ".value.bias", [n], F32)
            tensor(prefix + ".out.weight", [n, n], wtype)
            tensor(prefix + ".out.bias", [n], F32)

        def mlp(prefix, n):
            tensor(prefix + ".mlp.0.weight", [n, 4 * n], wtype)
            tensor(prefix + ".mlp.0.bias", [4 * n], F32)
            tensor(prefix + ".mlp.2.weight", [4 * n, n], wtype)
            tensor(prefix + ".mlp.2.bias", [n], F32)

        tensor("encoder.positional_embedding", [a_state, a_ctx], F32)
        tensor("encoder.conv1.weight", [3, n_mels, a_state], ctype)
        tensor("encoder.conv1.bias", [1, a_state], F32)
        tensor("encoder.conv2.weight", [3, a_state, a_state], ctype)
        tensor("encoder.conv2.bias", [1, a_state], F32)
        norm("encoder.ln_post", a_state)
        for i in range(a_layer):
            p = f"encoder.blocks.{i}"
            norm(p + ".mlp_ln", a_state)
            mlp(p, a_state)
            norm(p + ".attn_ln", a_state)
            attention(p + ".attn", a_state)
        tensor("decoder.positional_embedding", [t_state, t_ctx], F32)
        tensor("decoder.token_embedding.weight", [t_state, n_vocab], wtype,
               rows=(t_state, fixed_rows) if fixed_decode else None)
        if fixed_decode:
            norm("decoder.ln", t_state, weight=0.0, bias=1.0)
        else:
            norm("decoder.ln", t_state)
        for i in range(t_layer):
            p = f"decoder.blocks.{i}"
            norm(p + ".mlp_ln", t_state)
            mlp(p, t_state)
            norm(p + ".attn_ln", t_state)
            attention(p + ".attn", t_state)
            norm(p + ".cross_attn_ln", t_state)
            attention(p + ".cross_attn", t_state)
    os.replace(tmp, path)


# GGUF value types
GGUF_U32, GGUF_I32, GGUF_F32, GGUF_BOOL, GGUF_STRING, GGUF_ARRAY, GGUF_U64 = 4, 5, 6, 7, 8, 9, 10
SCALAR = {0: 1, 1: 1, 2: 2, 3: 2, 4: 4, 5: 4, 6: 4, 7: 1, 10: 8, 11: 8, 12: 8}


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def string(self):
        return self.take(self.u64()).decode()

    def skip_value(self, vtype):
        if vtype == GGUF_STRING:
            self.take(self.u64())
        elif vtype == GGUF_ARRAY:
            item = self.u32()
            count = self.u64()
            if item == GGUF_STRING:
                for _ in range(count):
                    self.take(self.u64())
            else:
                self.take(SCALAR[item] * count)
        else:
            self.take(SCALAR[vtype])


def tokenizer_entries(vocab_path):
    """The raw key-value entries of the vocabulary file's tokenizer, and its token count."""
    with open(vocab_path, "rb") as f:
        r = Reader(f.read())
    if r.take(4) != b"GGUF":
        sys.exit(f"{vocab_path} is not a GGUF file")
    r.u32()
    r.u64()
    kv_count = r.u64()
    entries, n_tokens = [], 0
    for _ in range(kv_count):
        start = r.pos
        key = r.string()
        vtype = r.u32()
        value_at = r.pos
        r.skip_value(vtype)
        if key.startswith("tokenizer.") and key != "tokenizer.chat_template":
            entries.append(r.data[start:r.pos])
        if key == "tokenizer.ggml.tokens":
            n_tokens = struct.unpack("<Q", r.data[value_at + 4:value_at + 12])[0]
    return entries, n_tokens


def gguf_string(s):
    b = s.encode()
    return struct.pack("<Q", len(b)) + b


def kv(key, vtype, value):
    head = gguf_string(key) + struct.pack("<I", vtype)
    if vtype == GGUF_STRING:
        return head + gguf_string(value)
    fmt = {GGUF_U32: "<I", GGUF_I32: "<i", GGUF_F32: "<f", GGUF_BOOL: "<?", GGUF_U64: "<Q"}[vtype]
    return head + struct.pack(fmt, value)


CHATML = ("{% for message in messages %}{{'<|im_start|>' + message['role'] + '\n' + message['content'] + "
          "'<|im_end|>' + '\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}")

QWEN2_SHAPES = {
    # n_embd, n_layer, n_ff, n_head, n_head_kv, matrix type
    "micro": (64, 2, 128, 2, 1, F16),
    "0.5b": (896, 24, 4864, 14, 2, Q8_0),
}


def qwen2(path, shape, vocab_path):
    n_embd, n_layer, n_ff, n_head, n_head_kv, wtype = QWEN2_SHAPES[shape]
    entries, n_vocab = tokenizer_entries(vocab_path)
    head_dim = n_embd // n_head
    n_kv = head_dim * n_head_kv
    metadata = [
        kv("general.architecture", GGUF_STRING, "qwen2"),
        kv("general.name", GGUF_STRING, f"generated qwen2 {shape}"),
        kv("general.file_type", GGUF_U32, 1 if wtype == F16 else 7),
        kv("general.alignment", GGUF_U32, 32),
        kv("qwen2.context_length", GGUF_U32, 32768),
        kv("qwen2.embedding_length", GGUF_U32, n_embd),
        kv("qwen2.block_count", GGUF_U32, n_layer),
        kv("qwen2.feed_forward_length", GGUF_U32, n_ff),
        kv("qwen2.attention.head_count", GGUF_U32, n_head),
        kv("qwen2.attention.head_count_kv", GGUF_U32, n_head_kv),
        kv("qwen2.rope.freq_base", GGUF_F32, 1000000.0),
        kv("qwen2.attention.layer_norm_rms_epsilon", GGUF_F32, 1e-6),
        kv("tokenizer.chat_template", GGUF_STRING, CHATML),
    ] + entries

    tensors = [("token_embd.weight", [n_embd, n_vocab], wtype, None), ("output_norm.weight", [n_embd], F32, 1.0)]
    for i in range(n_layer):
        p = f"blk.{i}."
        tensors += [
            (p + "attn_norm.weight", [n_embd], F32, 1.0),
            (p + "attn_q.weight", [n_embd, n_embd], wtype, None),
            (p + "attn_q.bias", [n_embd], F32, None),
            (p + "attn_k.weight", [n_embd, n_kv], wtype, None),
            (p + "attn_k.bias", [n_kv], F32, None),
            (p + "attn_v.weight", [n_embd, n_kv], wtype, None),
            (p + "attn_v.bias", [n_kv], F32, None),
            (p + "attn_output.weight", [n_embd, n_embd], wtype, None),
            (p + "ffn_norm.weight", [n_embd], F32, 1.0),
            (p + "ffn_gate.weight", [n_embd, n_ff], wtype, None),
            (p + "ffn_up.weight", [n_embd, n_ff], wtype, None),
            (p + "ffn_down.weight", [n_ff, n_embd], wtype, None),
        ]
    write_gguf(path, metadata, tensors, Weights(20240602, 0.05))


def write_gguf(path, metadata, tensors, weights):
    """A GGUF file of these key-value entries and (name, ne, type, constant) tensors."""
    infos, offset, layout = [], 0, []
    for name, ne, ttype, constant in tensors:
        count = 1
        for n in ne:
            count *= n
        size = Weights.nbytes(ttype, count)
        infos.append(gguf_string(name) + struct.pack("<I", len(ne)) + struct.pack(f"<{len(ne)}Q", *ne) +
                     struct.pack("<IQ", ttype, offset))
        layout.append((ttype, count, constant, size))
        offset += (size + 31) // 32 * 32

    tmp = path + ".tmp"
    with open(tmp, "wb") as out:
        out.write(b"GGUF" + struct.pack("<IQQ", 3, len(tensors), len(metadata)))
        for m in metadata:
            out.write(m)
        for info in infos:
            out.write(info)
        out.write(b"\0" * (-out.tell() % 32))
        for ttype, count, constant, size in layout:
            weights.write(out, ttype, count, constant)
            out.write(b"\0" * (-size % 32))
    os.replace(tmp, path)


def kv_f32_array(key, values):
    return gguf_string(key) + struct.pack("<IIQ", GGUF_ARRAY, GGUF_F32, len(values)) + struct.pack(
        f"<{len(values)}f", *values)


def projector(path, shape):
    """A multimodal projector for the qwen2 model of `shape`: an image encoder with a two-layer MLP
    projection and a speech encoder (two convolutions, a transformer, one linear projection), both
    into the text model's embedding width."""
    n_text = QWEN2_SHAPES[shape][0]
    v_embd, v_ff, v_head, v_layer, image, patch = 32, 64, 2, 2, 32, 8
    a_embd, a_ff, a_head, a_layer, n_mel, a_pos = 32, 64, 2, 1, 128, 1500
    metadata = [
        kv("general.architecture", GGUF_STRING, "clip"),
        kv("general.name", GGUF_STRING, f"generated projector {shape}"),
        kv("general.file_type", GGUF_U32, 1),
        kv("general.alignment", GGUF_U32, 32),
        kv("clip.has_vision_encoder", GGUF_BOOL, True),
        kv("clip.has_audio_encoder", GGUF_BOOL, True),
        kv("clip.vision.projector_type", GGUF_STRING, "mlp"),
        kv("clip.audio.projector_type", GGUF_STRING, "qwen2a"),
        kv("clip.use_gelu", GGUF_BOOL, True),
        kv("clip.vision.image_size", GGUF_U32, image),
        kv("clip.vision.patch_size", GGUF_U32, patch),
        kv("clip.vision.embedding_length", GGUF_U32, v_embd),
        kv("clip.vision.feed_forward_length", GGUF_U32, v_ff),
        kv("clip.vision.block_count", GGUF_U32, v_layer),
        kv("clip.vision.attention.head_count", GGUF_U32, v_head),
        kv("clip.vision.attention.layer_norm_epsilon", GGUF_F32, 1e-6),
        kv("clip.vision.projection_dim", GGUF_U32, n_text),
        kv_f32_array("clip.vision.image_mean", [0.5, 0.5, 0.5]),
        kv_f32_array("clip.vision.image_std", [0.5, 0.5, 0.5]),
        kv("clip.audio.num_mel_bins", GGUF_U32, n_mel),
        kv("clip.audio.embedding_length", GGUF_U32, a_embd),
        kv("clip.audio.feed_forward_length", GGUF_U32, a_ff),
        kv("clip.audio.block_count", GGUF_U32, a_layer),
        kv("clip.audio.attention.head_count", GGUF_U32, a_head),
        kv("clip.audio.attention.layer_norm_epsilon", GGUF_F32, 1e-5),
        kv("clip.audio.projection_dim", GGUF_U32, n_text),
    ]

    def block(prefix, i, n, n_ff, k_bias):
        p = f"{prefix}.blk.{i}."
        out = [(p + "ln1.weight", [n], F32, 1.0), (p + "ln1.bias", [n], F32, 0.0),
               (p + "ln2.weight", [n], F32, 1.0), (p + "ln2.bias", [n], F32, 0.0)]
        for name in ("attn_q", "attn_k", "attn_v", "attn_out"):
            out.append((p + name + ".weight", [n, n], F16, None))
            if name != "attn_k" or k_bias:
                out.append((p + name + ".bias", [n], F32, None))
        out += [(p + "ffn_up.weight", [n, n_ff], F16, None), (p + "ffn_up.bias", [n_ff], F32, None),
                (p + "ffn_down.weight", [n_ff, n], F16, None), (p + "ffn_down.bias", [n], F32, None)]
        return out

    n_patches = (image // patch) ** 2
    tensors = [("v.patch_embd.weight", [patch, patch, 3, v_embd], F16, None),
               ("v.position_embd.weight", [v_embd, n_patches], F32, None)]
    for i in range(v_layer):
        tensors += block("v", i, v_embd, v_ff, True)
    tensors += [("mm.0.weight", [v_embd, n_text], F16, None), ("mm.0.bias", [n_text], F32, None),
                ("mm.2.weight", [n_text, n_text], F16, None), ("mm.2.bias", [n_text], F32, None)]
    tensors += [("a.conv1d.1.weight", [3, n_mel, a_embd], F16, None), ("a.conv1d.1.bias", [1, a_embd], F32, None),
                ("a.conv1d.2.weight", [3, a_embd, a_embd], F16, None), ("a.conv1d.2.bias", [1, a_embd], F32, None),
                ("a.position_embd.weight", [a_embd, a_pos], F32, None)]
    for i in range(a_layer):
        tensors += block("a", i, a_embd, a_ff, False)
    tensors += [("a.post_ln.weight", [a_embd], F32, 1.0), ("a.post_ln.bias", [a_embd], F32, 0.0),
                ("mm.a.fc.weight", [a_embd, n_text], F16, None), ("mm.a.fc.bias", [n_text], F32, None)]
    write_gguf(path, metadata, tensors, Weights(20240603, 0.05))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("kind", choices=["whisper", "qwen2", "projector"])
    parser.add_argument("out")
    parser.add_argument("--shape", default="micro")
    parser.add_argument("--vocab")
    parser.add_argument("--fixed-decode", action="store_true")
    args = parser.parse_args()
    if args.kind == "whisper":
        whisper(args.out, args.shape, args.fixed_decode)
    elif args.kind == "projector":
        projector(args.out, args.shape)
    else:
        if not args.vocab:
            sys.exit("qwen2 needs --vocab <ggml-vocab-qwen2.gguf>")
        qwen2(args.out, args.shape, args.vocab)


if __name__ == "__main__":
    main()
