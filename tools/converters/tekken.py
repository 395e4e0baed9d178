"""Mistral's tekken vocabulary file (tekken.json): a byte-level BPE ranked like tiktoken.

Layout: "config" gives "default_vocab_size" (the model's vocabulary, special tokens included) and
"default_num_special_tokens" (the ids before the byte tokens); "special_tokens" lists {"rank",
"token_str", "is_control"} at ids equal to their ranks; "vocab" lists {"rank", "token_bytes" (base64)},
the token of rank r taking id num_special + r. Special slots the list leaves out are control
placeholders. The merges are those the ranks imply, so that the library can also encode.
"""
import base64
import binascii
import json

from errors import SourceError

# Token types of the model file: normal, control.
NORMAL, CONTROL = 1, 3


def byte_map():
    """The GPT-2 byte-to-character map: printable Latin-1 bytes stand for themselves, the others take
    the code points from 256 on, in byte order."""
    kept = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    out, extra = {}, 0
    for b in range(256):
        if b in kept:
            out[b] = chr(b)
        else:
            out[b] = chr(256 + extra)
            extra += 1
    return out


def _field(obj, key, kind, where):
    if not isinstance(obj, dict) or key not in obj or not isinstance(obj[key], kind) or isinstance(obj[key], bool):
        raise SourceError(f"{where}: no {kind.__name__} \"{key}\"")
    return obj[key]


def _final_parts(token, ranks):
    """The two parts a BPE over `token`'s bytes ends with when it may use only merges ranked below
    the token itself (None when it does not end in two)."""
    parts = [token[i:i + 1] for i in range(len(token))]
    limit = ranks[token]
    while len(parts) > 2:
        best, at = None, -1
        for i in range(len(parts) - 1):
            r = ranks.get(parts[i] + parts[i + 1])
            if r is not None and r < limit and (best is None or r < best):
                best, at = r, i
        if at < 0:
            return None
        parts[at:at + 2] = [parts[at] + parts[at + 1]]
    return parts if len(parts) == 2 else None


def read(path):
    """Pieces (GPT-2 byte-mapped for byte tokens), token types, merges and a map from special token
    text to id."""
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as e:
        raise SourceError(f"{path}: cannot be read as JSON ({e})") from None
    config = _field(doc, "config", dict, path)
    n_vocab = _field(config, "default_vocab_size", int, f"{path} config")
    n_special = _field(config, "default_num_special_tokens", int, f"{path} config")
    if n_special < 1 or n_vocab <= n_special:
        raise SourceError(f"{path}: {n_special} special tokens leave no room in a vocabulary of {n_vocab}")
    specials = _field(doc, "special_tokens", list, path)
    vocab = _field(doc, "vocab", list, path)
    if len(vocab) < n_vocab - n_special:
        raise SourceError(f"{path}: {len(vocab)} byte tokens, the vocabulary needs {n_vocab - n_special}")

    pieces = ["<SPECIAL_%d>" % i for i in range(n_special)]
    types = [CONTROL] * n_special
    special_ids = {}
    for entry in specials:
        rank = _field(entry, "rank", int, f"{path} special token")
        text = _field(entry, "token_str", str, f"{path} special token {rank}")
        if not 0 <= rank < n_special:
            raise SourceError(f"{path}: special token {text!r} has rank {rank} outside 0..{n_special - 1}")
        pieces[rank] = text
        types[rank] = CONTROL if entry.get("is_control", True) else NORMAL
        special_ids[text] = rank

    mapping = byte_map()
    tokens = []
    for i, entry in enumerate(vocab[:n_vocab - n_special]):
        rank = _field(entry, "rank", int, f"{path} vocab entry {i}")
        if rank != i:
            raise SourceError(f"{path}: vocab entry {i} has rank {rank}")
        try:
            token = base64.b64decode(_field(entry, "token_bytes", str, f"{path} vocab entry {i}"), validate=True)
        except binascii.Error as e:
            raise SourceError(f"{path}: vocab entry {i} is not base64 ({e})") from None
        if not token:
            raise SourceError(f"{path}: vocab entry {i} is empty")
        tokens.append(token)
        pieces.append("".join(mapping[b] for b in token))
        types.append(NORMAL)

    ranks = {t: r for r, t in enumerate(tokens)}
    merges = []
    for token in tokens:
        if len(token) < 2:
            continue
        parts = _final_parts(token, ranks)
        if parts is not None:
            merges.append(" ".join("".join(mapping[b] for b in p) for p in parts))
    return pieces, types, merges, special_ids
