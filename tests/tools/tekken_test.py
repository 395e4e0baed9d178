"""The tekken vocabulary reader on a seeded tekken.json written here: ids after the special tokens,
control placeholders for unlisted special slots, byte-mapped pieces that give back their bytes, the
merges the ranks imply, and clear refusals of malformed files.

    tekken_test.py PATH/TO/tools/converters
"""
import base64
import json
import os
import random
import sys
import tempfile

sys.path.insert(0, sys.argv[1])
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

for f in failures:
    print("FAILED:", f)
print(f"tekken: {'FAILED' if failures else 'passed'}")
sys.exit(1 if failures else 0)
