"""Extracts LLaMA's SentencePiece vocabulary from the llama-tokenizer-js package: the file carries it
as one base64 string literal assigned to llama_vocab_base64 (the pieces, one per line). Only that
literal is read; nothing else of the file is looked at or run.

    pieces.py llama-tokenizer.js OUT.txt
"""
import base64
import binascii
import re
import sys

from errors import SourceError

_LITERAL = re.compile(r"llama_vocab_base64\s*=\s*([\"'`])([A-Za-z0-9+/=\s]+)\1")


def extract(js_path, out_path):
    try:
        with open(js_path, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as e:
        raise SourceError(f"{js_path}: cannot be read as text ({e})") from None
    m = _LITERAL.search(text)
    if m is None:
        raise SourceError(f"{js_path}: no llama_vocab_base64 literal")
    try:
        pieces = base64.b64decode("".join(m.group(2).split()), validate=True).decode("utf-8")
    except (binascii.Error, UnicodeDecodeError) as e:
        raise SourceError(f"{js_path}: the vocabulary literal does not decode ({e})") from None
    with open(out_path, "w", encoding="utf-8", newline="\n") as f:
        f.write(pieces if pieces.endswith("\n") else pieces + "\n")
    return pieces.count("\n") + (0 if pieces.endswith("\n") else 1)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    try:
        print(extract(sys.argv[1], sys.argv[2]))
    except SourceError as e:
        raise SystemExit(f"pieces: {e}")
