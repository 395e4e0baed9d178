"""Whisper's reference case: a seeded WhisperForConditionalGeneration, its checkpoint directory, and
the golden outputs that the library is held against.

    whisper_case.py checkpoint OUT_DIR [--geometry compact|tiny|base] [--seed N]
        writes a Hugging Face checkpoint directory (config.json, model.safetensors, vocab.json,
        merges.txt, generation_config.json, preprocessor_config.json) of a seeded model.
    whisper_case.py golden OUT_DIR [--seed N]
        writes OUT_DIR/model.gguf (the compact checkpoint through the converter, Q8_0 matrices whose
        values the reference model holds exactly) and OUT_DIR/golden.gguf: per recording the
        log-mel features of WhisperFeatureExtractor, the encoder output, the decoder logits of a
        teacher-forced prompt and the greedy tokens of generate().

The compact geometry is the test fixture's (2 + 2 layers, width 64, 4 heads, 1 s windows, 64
decoder positions) over a small vocabulary with whisper's layout of special tokens; tiny and base
are the real geometries with a vocabulary of the real size, for benchmarks.
"""

import argparse
import json
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "converters"))
import gguf_writer as gw  # noqa: E402
import hf_whisper as convert_whisper  # noqa: E402

LANGUAGES = ["en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it",
             "id", "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur",
             "hr", "bg", "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn",
             "et", "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si",
             "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo",
             "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha",
             "ba", "jw", "su", "yue"]

GEOMETRIES = {
    # layers (each side), width, heads, encoder positions, decoder positions, ordinary pieces,
    # languages, timestamps
    "compact": dict(layers=2, width=64, heads=4, audio_ctx=50, text_ctx=64, ordinary=320, languages=8,
                    timestamps=51),
    "tiny": dict(layers=4, width=384, heads=6, audio_ctx=1500, text_ctx=448, ordinary=50257, languages=99,
                 timestamps=1501),
    "base": dict(layers=6, width=512, heads=8, audio_ctx=1500, text_ctx=448, ordinary=50257, languages=99,
                 timestamps=1501),
}
N_MELS = 80
SAMPLE_RATE = 16000
HOP = 160
SEED = 16


# ---- vocabulary -------------------------------------------------------------------------------

def _byte_chars():
    """The byte-level BPE character of each byte value."""
    direct = set(range(33, 127)) | set(range(161, 173)) | set(range(174, 256))
    out, nxt = [], 256
    for b in range(256):
        if b in direct:
            out.append(chr(b))
        else:
            out.append(chr(nxt))
            nxt += 1
    return out


_ALPHA = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"


def _synthetic_piece(k):
    """Ordinary piece k after the byte pieces: two, then three alphanumeric characters."""
    n = len(_ALPHA)
    if k < n * n:
        return _ALPHA[k // n] + _ALPHA[k % n]
    j = k - n * n
    return _ALPHA[(j // (n * n)) % n] + _ALPHA[(j // n) % n] + _ALPHA[j % n]


def vocabulary(g):
    """vocab.json entries (ordinary pieces and the end of text), merges and the special ids."""
    pieces = _byte_chars() + [_synthetic_piece(k) for k in range(g["ordinary"] - 256)]
    merges = [(p[:1] + " " + p[1:]) if len(p) == 2 else (p[:2] + " " + p[2:]) for p in pieces[256:]]
    vocab = {p: i for i, p in enumerate(pieces)}
    eot = len(pieces)
    vocab["<|endoftext|>"] = eot
    t = {"eot": eot, "sot": eot + 1}
    t["languages"] = {f"<|{code}|>": eot + 2 + i for i, code in enumerate(LANGUAGES[:g["languages"]])}
    t["translate"] = eot + 2 + g["languages"]
    t["transcribe"] = t["translate"] + 1
    t["startoflm"] = t["translate"] + 2
    t["prev"] = t["translate"] + 3
    t["nospeech"] = t["translate"] + 4
    t["no_ts"] = t["translate"] + 5
    t["vocab_size"] = t["no_ts"] + 1 + g["timestamps"]
    return vocab, merges, t


# ---- the seeded model -------------------------------------------------------------------------

def make_config(g, t):
    from transformers import WhisperConfig

    return WhisperConfig(
        vocab_size=t["vocab_size"], num_mel_bins=N_MELS,
        encoder_layers=g["layers"], encoder_attention_heads=g["heads"], encoder_ffn_dim=4 * g["width"],
        decoder_layers=g["layers"], decoder_attention_heads=g["heads"], decoder_ffn_dim=4 * g["width"],
        d_model=g["width"], max_source_positions=g["audio_ctx"], max_target_positions=g["text_ctx"],
        activation_function="gelu", scale_embedding=False, tie_word_embeddings=True,
        decoder_start_token_id=t["sot"], pad_token_id=t["eot"], bos_token_id=t["eot"], eos_token_id=t["eot"],
        suppress_tokens=None, begin_suppress_tokens=None, dropout=0.0, attention_dropout=0.0,
        activation_dropout=0.0, apply_spec_augment=False, use_cache=True)


def suppress_lists(t):
    """The suppressed tokens (every step) and those suppressed at the first step."""
    ordinary = [1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59, 60, 61, 62, 63, 90, 91, 92, 93]
    special = [t["sot"], t["translate"], t["transcribe"], t["startoflm"], t["prev"], t["nospeech"]]
    return ordinary + special, [32, t["eot"]]


def seeded_state(model, seed, storage, to_ours):
    """Deterministic weights of unit-variance activations: matrices uniform in +-sqrt(3 / fan_in),
    norms in [0.8, 1.2], biases in +-0.1, positions in +-0.5; then rounded to what the storage type
    holds (Q8_0 or F16 matrices, F16 kernels), so that the converted file holds the same values."""
    import torch

    rng = np.random.default_rng(seed)
    state = {}
    for name, p in model.state_dict().items():
        shape = tuple(p.shape)
        if name == "proj_out.weight":
            continue
        if "layer_norm" in name and name.endswith(".weight"):
            v = rng.uniform(0.8, 1.2, shape)
        elif name.endswith(".bias"):
            v = rng.uniform(-0.1, 0.1, shape)
        elif "embed_positions" in name:
            v = rng.uniform(-0.5, 0.5, shape)
        else:
            fan_in = int(np.prod(shape[1:]))
            a = np.sqrt(3.0 / fan_in)
            v = rng.uniform(-a, a, shape)
        v = v.astype(np.float32)
        short = name[len("model."):] if name.startswith("model.") else name
        ours = to_ours.get(short)
        if ours is not None:
            kind = convert_whisper.storage_type(ours, storage)
            if kind == gw.Q8_0:
                v = gw.q8_0_round_trip(v)[0]
            elif kind == gw.F16:
                v = v.astype(np.float16).astype(np.float32)
        state[name] = torch.from_numpy(v)
    return state


def build_model(g, t, seed, storage):
    import torch
    from transformers import WhisperForConditionalGeneration

    config = make_config(g, t)
    torch.manual_seed(seed)
    model = WhisperForConditionalGeneration(config).eval()
    to_ours = {theirs: ours for ours, theirs in convert_whisper.tensor_map(config.to_dict())}
    state = seeded_state(model, seed, storage, to_ours)
    missing, unexpected = model.load_state_dict(state, strict=False)
    assert not unexpected and set(missing) <= {"proj_out.weight"}, (missing, unexpected)
    model.tie_weights()
    assert model.proj_out.weight.data_ptr() == model.model.decoder.embed_tokens.weight.data_ptr()
    return model


def feature_extractor(g):
    from transformers import WhisperFeatureExtractor

    seconds = 2 * g["audio_ctx"] * HOP // SAMPLE_RATE
    return WhisperFeatureExtractor(feature_size=N_MELS, sampling_rate=SAMPLE_RATE, hop_length=HOP,
                                   chunk_length=seconds, n_fft=400, padding_value=0.0)


def generation_config(g, t):
    suppress, begin = suppress_lists(t)
    return {
        "decoder_start_token_id": t["sot"], "bos_token_id": t["eot"], "eos_token_id": t["eot"],
        "pad_token_id": t["eot"], "no_timestamps_token_id": t["no_ts"], "prev_sot_token_id": t["prev"],
        "is_multilingual": True, "lang_to_id": t["languages"],
        "task_to_id": {"translate": t["translate"], "transcribe": t["transcribe"]},
        "suppress_tokens": suppress, "begin_suppress_tokens": begin, "max_initial_timestamp_index": 50,
        "max_length": g["text_ctx"], "return_timestamps": False,
    }


def write_checkpoint(out_dir, geometry, seed, storage=gw.F32):
    g = GEOMETRIES[geometry]
    vocab, merges, t = vocabulary(g)
    model = build_model(g, t, seed, storage)
    os.makedirs(out_dir, exist_ok=True)
    model.save_pretrained(out_dir, safe_serialization=True)
    # save_pretrained writes its own generation config; whisper's keys replace it.
    with open(os.path.join(out_dir, "generation_config.json"), "w", encoding="utf-8") as f:
        json.dump(generation_config(g, t), f, indent=1, sort_keys=True)
    feature_extractor(g).save_pretrained(out_dir)
    with open(os.path.join(out_dir, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocab, f, ensure_ascii=False)
    with open(os.path.join(out_dir, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n" + "".join(m + "\n" for m in merges))
    return model, g, t


# ---- recordings -------------------------------------------------------------------------------

def _xorshift32(state, n):
    """n outputs of the 32-bit xorshift generator (13, 17, 5) from a non-zero state."""
    out = np.empty(n, dtype=np.uint32)
    x = int(state)
    for i in range(n):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out[i] = x
    return out


def recordings():
    """(name, int16 samples): a tone sweep, noise, and a mix of a tone and noise; made the same way
    by the C++ test (integer noise, sines in double precision, rounded to 16 bits)."""
    n_sweep, n_noise, n_mix = 16000, 12800, 16000
    i = np.arange(n_sweep, dtype=np.float64)
    f0, f1 = 200.0, 3000.0
    phase = 2.0 * np.pi * (f0 * i + 0.5 * (f1 - f0) * i * i / n_sweep) / SAMPLE_RATE
    sweep = 0.5 * np.sin(phase)
    noise = ((_xorshift32(12345, n_noise) >> 16).astype(np.float64) - 32768.0) / 32768.0 * 0.3
    j = np.arange(n_mix, dtype=np.float64)
    mix = 0.4 * np.sin(2.0 * np.pi * 440.0 * j / SAMPLE_RATE) + \
        ((_xorshift32(777, n_mix) >> 16).astype(np.float64) - 32768.0) / 32768.0 * 0.1
    out = []
    for name, x in (("sweep", sweep), ("noise", noise), ("mix", mix)):
        out.append((name, np.clip(np.rint(x * 32767.0), -32768, 32767).astype(np.int16)))
    return out


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


# ---- golden outputs ---------------------------------------------------------------------------

def greedy(model, features, max_new):
    """generate() with the language forced, timestamps off and the model's suppression lists;
    returns the decoder prompt it built, the new tokens and, per step, the margin between the best
    and the next best score after the suppression."""
    import torch

    out = model.generate(features, language="en", task="transcribe", return_timestamps=False,
                         max_new_tokens=max_new, do_sample=False, num_beams=1, output_scores=True,
                         return_dict_in_generate=True)
    seq = out.sequences[0].tolist()
    n_new = len(out.scores)
    margins = []
    for s in out.scores:
        top = torch.topk(s[0].float(), 2).values
        margins.append(float(top[0] - top[1]))
    return seq[:len(seq) - n_new], seq[len(seq) - n_new:], margins


def golden(out_dir, seed):
    import torch

    torch.set_grad_enabled(False)
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        _, g, t = write_checkpoint(tmp, "compact", seed, gw.Q8_0)
        convert_whisper.convert([tmp], os.path.join(out_dir, "model.gguf"), gw.Q8_0, "whisper-reference-compact")
        # The reference runs on the checkpoint as saved and loaded back, as a user's would.
        from transformers import WhisperForConditionalGeneration
        model = WhisperForConditionalGeneration.from_pretrained(tmp).eval()
    fe = feature_extractor(g)
    w = gw.GgufWriter()
    w.string("general.architecture", "reference")
    w.string("reference.family", "whisper")
    w.string("reference.torch", torch.__version__)
    import transformers
    w.string("reference.transformers", transformers.__version__)
    w.u32("reference.seed", seed)
    recs = recordings()
    w.strings("reference.recordings", [name for name, _ in recs])
    for k, (name, pcm) in enumerate(recs):
        audio = pcm.astype(np.float32) / 32768.0
        feats = fe(audio, sampling_rate=SAMPLE_RATE, return_tensors="pt").input_features  # (1, mels, frames)
        enc = model.model.encoder(feats).last_hidden_state  # (1, T_enc, D)
        # The prompt is the start, language, task and no-timestamps tokens.
        prompt, tokens, margins = greedy(model, feats, g["text_ctx"] - 4)
        # Teacher-forced prompt: the decoder input of a run, then the first greedy tokens.
        forced = prompt + tokens[:12]
        logits = model(input_features=feats, decoder_input_ids=torch.tensor([forced])).logits[0]  # (L, V)
        p = f"rec.{k}."
        w.u32(p + "n_samples", len(pcm))
        w.string(p + "pcm_fnv1a64", f"{fnv1a64(pcm.astype('<i2').tobytes()):016x}")
        w.tensor(p + "mel", feats[0].numpy())                  # ne (frames, mels)
        w.tensor(p + "encoder", enc[0].numpy())                # ne (D, T_enc)
        w.tensor(p + "prompt", np.array(prompt, dtype=np.int32), gw.I32)
        w.tensor(p + "forced_tokens", np.array(forced, dtype=np.int32), gw.I32)
        w.tensor(p + "logits", logits.numpy())                 # ne (V, L)
        w.tensor(p + "greedy_tokens", np.array(tokens, dtype=np.int32), gw.I32)
        w.tensor(p + "greedy_margins", np.array(margins, dtype=np.float32))
        print(f"{name}: {len(tokens)} greedy tokens, smallest margin {min(margins):.4f}, "
              f"mel range [{float(feats.min()):.3f}, {float(feats.max()):.3f}]")
    w.write(os.path.join(out_dir, "golden.gguf"))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    c = sub.add_parser("checkpoint")
    c.add_argument("out_dir")
    c.add_argument("--geometry", default="compact", choices=sorted(GEOMETRIES))
    c.add_argument("--seed", type=int, default=SEED)
    gd = sub.add_parser("golden")
    gd.add_argument("out_dir")
    gd.add_argument("--seed", type=int, default=SEED)
    args = ap.parse_args(argv)
    import torch
    torch.set_grad_enabled(False)
    if args.command == "checkpoint":
        write_checkpoint(args.out_dir, args.geometry, args.seed)
    else:
        golden(args.out_dir, args.seed)


if __name__ == "__main__":
    main()
