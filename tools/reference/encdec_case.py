"""What the encoder-decoder reference cases (canary, cohere) share: the fixed 1 s clip, the F32
writer, greedy decoding after the prompt and the tokens file."""
import os

import numpy as np


def clip():
    rng = np.random.default_rng(7)
    t = np.arange(16000) / 16000.0
    return (0.3 * np.sin(2 * np.pi * 220 * t) + 0.05 * rng.standard_normal(16000)).astype(np.float32)


def save_f32(path, a):
    np.ascontiguousarray(a, dtype=np.float32).tofile(path)


def greedy(last_logits, prompt, eos, max_tokens):
    """Tokens chosen one by one after `prompt` (last_logits(sequence) gives the last row's logits)
    until `eos` or max_tokens."""
    tokens = []
    while len(tokens) < max_tokens:
        token = int(last_logits(prompt + tokens).argmax())
        if token == eos:
            break
        tokens.append(token)
    return tokens


def write_tokens(out, prompt, forced, greedy_tokens):
    with open(os.path.join(out, "tokens.txt"), "w") as f:
        for label, values in (("prompt", prompt), ("forced", forced), ("greedy", greedy_tokens)):
            f.write(label + " " + " ".join(str(v) for v in values) + "\n")
