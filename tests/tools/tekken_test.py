"""The tekken vocabulary reader on a seeded tekken.json written here: ids after the special tokens,
control placeholders for unlisted special slots, byte-mapped pieces that give back their bytes, the
merges the ranks imply, and clear refusals of malformed files; then the voxtral_realtime converter
on a checkpoint directory holding that file writes its vocabulary as a byte-level BPE.

    tekken_test.py PATH/TO/tools/converters
"""
import base64
import json
import os
import random
import sys
import tempfile

import numpy as np  # noqa: E402

sys.path.insert(0, sys.argv[1])
sys.path.insert(0, os.path.join(sys.argv[1], "..", "reference"))
import compare_gguf  # noqa: E402
import hf_voxtral_realtime  # noqa: E402
import tekken  # noqa: E402
from errors import SourceError  # noqa: E402

N_SPECIAL = 40
SPECIALS = [(0, "<unk>"), (1, "<s>"), (2, "</s>"), (32, "[STREAMING_PAD]")]


def seeded_vocab(seed=4):
    """Every single byte, then multi-byte tokens each made of two earlier tokens (so ranks imply merges)."""
    rng = random.Random(seed)
    tokens = [bytes([b]) for b in range(256)]
    seen = set(tokens)
    for word in (b"he", b"ll", b"hell", b"hello", b" w", b" wo", b" wor", b"ld", b" world", "é".encode()):
        tokens.append(word)
        seen.add(word)
    while len(tokens) < 300:
        t = tokens[rng.randrange(len(tokens))] + tokens[rng.randrange(256)]
        if t not in seen:
            seen.add(t)
            tokens.append(t)
    return tokens


def document(tokens, n_vocab=None, specials=SPECIALS, n_special=N_SPECIAL):
    return {
        "config": {"pattern": "", "default_vocab_size": n_vocab or n_special + len(tokens),
                   "default_num_special_tokens": n_special, "version": "v7"},
        "vocab": [{"rank": r, "token_bytes": base64.b64encode(t).decode(), "token_str": None}
                  for r, t in enumerate(tokens)],
        "special_tokens": [{"rank": r, "token_str": s, "is_control": True} for r, s in specials],
    }


def write(dir_, doc):
    path = os.path.join(dir_, "tekken.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f)
    return path


failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


with tempfile.TemporaryDirectory() as work:
    tokens = seeded_vocab()
    pieces, types, merges, ids = tekken.read(write(work, document(tokens, n_vocab=N_SPECIAL + 290)))
    check(len(pieces) == N_SPECIAL + 290 and len(types) == len(pieces), "the vocabulary is cut to its default size")
    check(ids == {"<unk>": 0, "<s>": 1, "</s>": 2, "[STREAMING_PAD]": 32}, f"special ids {ids}")
    check(pieces[1] == "<s>" and pieces[32] == "[STREAMING_PAD]" and pieces[5] == "<SPECIAL_5>", "special pieces")
    check(all(t == tekken.CONTROL for t in types[:N_SPECIAL]), "every special slot is control")
    check(all(t == tekken.NORMAL for t in types[N_SPECIAL:]), "byte tokens are normal")
    inverse = {c: b for b, c in tekken.byte_map().items()}
    check(len(inverse) == 256, "the byte map is one to one")
    back = [bytes(inverse[c] for c in p) for p in pieces[N_SPECIAL:]]
    check(back == tokens[:290], "byte-mapped pieces give back their bytes")
    check(pieces[N_SPECIAL + ord(" ")] == "\u0120" and pieces[N_SPECIAL + ord("A")] == "A", "space maps to U+0120")
    want = {"h e", "l l", "he ll", "hell o", "\u0120 w", "\u0120w o", "\u0120wo r", "l d", "\u0120wor ld",
            "\u00c3 \u00a9"}
    # " world" is ranked after " wor" and "ld": the BPE over its bytes ends in those two.
    check(want <= set(merges), f"the implied merges, missing {want - set(merges)}")
    check(all(len(m.split(" ")) == 2 for m in merges), "merges are pairs")

    bad = [
        ("no special list", lambda d: d.pop("special_tokens"), "no list \"special_tokens\""),
        ("special rank past the slots", lambda d: d["special_tokens"].append(
            {"rank": N_SPECIAL, "token_str": "<x>"}), "rank 40 outside 0..39"),
        ("ranks out of order", lambda d: d["vocab"][3].update(rank=7), "vocab entry 3 has rank 7"),
        ("not base64", lambda d: d["vocab"][2].update(token_bytes="***"), "vocab entry 2 is not base64"),
        ("too few byte tokens", lambda d: d["config"].update(default_vocab_size=N_SPECIAL + 301),
         "300 byte tokens, the vocabulary needs 301"),
        ("no room", lambda d: d["config"].update(default_num_special_tokens=400), "400 special tokens leave no room"),
        ("a size of the wrong type", lambda d: d["config"].update(default_vocab_size="9"),
         "no int \"default_vocab_size\""),
    ]
    for what, edit, message in bad:
        doc = document(tokens)
        edit(doc)
        try:
            tekken.read(write(work, doc))
            failures.append(f"{what}: accepted")
        except SourceError as e:
            check(message in str(e), f"{what}: {e}")
    with open(os.path.join(work, "tekken.json"), "w") as f:
        f.write("{not json")
    try:
        tekken.read(os.path.join(work, "tekken.json"))
        failures.append("broken JSON: accepted")
    except SourceError as e:
        check("cannot be read as JSON" in str(e), f"broken JSON: {e}")


def convert_with_tekken(work, vocab_size):
    """The converter on a directory of config.json and tekken.json; the checkpoint's tensors are
    stand-ins (the vocabulary is what is looked at)."""
    cfg = {"model_type": "voxtral_realtime",
           "audio_config": {"num_hidden_layers": 1, "hidden_size": 8, "num_attention_heads": 2,
                            "intermediate_size": 8},
           "text_config": {"num_hidden_layers": 1, "hidden_size": 8, "num_attention_heads": 2,
                           "intermediate_size": 8, "vocab_size": vocab_size}}
    with open(os.path.join(work, "config.json"), "w") as f:
        json.dump(cfg, f)
    specials = [(0, "<unk>"), (1, "<s>"), (2, "</s>"), (33, "[STREAMING_PAD]")]
    write(work, document(seeded_vocab(), specials=specials))
    original = hf_voxtral_realtime.safetensors_reader.read_checkpoint
    hf_voxtral_realtime.safetensors_reader.read_checkpoint = lambda d: stand_in_checkpoint()
    try:
        out = os.path.join(work, "out.gguf")
        hf_voxtral_realtime.convert([work], out)
        return compare_gguf.read(out)[0]
    finally:
        hf_voxtral_realtime.safetensors_reader.read_checkpoint = original


def stand_in_checkpoint():
    """A small tensor under every name the converter asks for (one encoder and one decoder layer)."""
    c = hf_voxtral_realtime
    names = list(c.TOP.values())
    names += ["model.audio_tower.layers.0." + n for n in c.ENCODER_BLOCK.values()]
    names += ["model.language_model.layers.0." + n for n in c.DECODER_BLOCK.values()]
    return {n: np.zeros((2, 2), dtype=np.float32) for n in names}


with tempfile.TemporaryDirectory() as work:
    kv = convert_with_tekken(work, N_SPECIAL + 300)
    check(kv.get("tokenizer.ggml.model") == "gpt2" and kv.get("tokenizer.ggml.pre") == "tekken",
          "the converted vocabulary is a tekken byte-level BPE")
    check(len(kv.get("tokenizer.ggml.tokens", [])) == N_SPECIAL + 300, "every token is written")
    check(kv.get("tokenizer.ggml.tokens", [""] * 40)[33] == "[STREAMING_PAD]", "special pieces are written")
    check(kv.get("tokenizer.ggml.bos_token_id") == 1 and kv.get("tokenizer.ggml.eos_token_id") == 2, "bos and eos")
    check(kv.get("stt.voxtral_realtime.streaming_pad_token_id") == 33, "the streaming pad id comes from tekken.json")
    check("\u0120w o" in kv.get("tokenizer.ggml.merges", []), "the merges are written")
    try:
        convert_with_tekken(work, N_SPECIAL + 299)
        failures.append("a vocabulary size other than the decoder's: accepted")
    except SourceError as e:
        check("340 tokens; the decoder's vocabulary has 339" in str(e), f"vocabulary size: {e}")
        check(not os.path.exists(os.path.join(work, "out.gguf.partial")), "no partial file is left")

for f in failures:
    print("FAILED:", f)
print(f"tekken: {'FAILED' if failures else 'passed'}")
sys.exit(1 if failures else 0)
