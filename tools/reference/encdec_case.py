"""What the encoder-decoder reference cases (canary, cohere) share: the fixed 1 s clip, the F32
writer, greedy decoding after the prompt and the tokens file."""
import os

from seeded_case import clip, save_f32, write_token_lines  # noqa: F401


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
    write_token_lines(os.path.join(out, "tokens.txt"),
                      (("prompt", prompt), ("forced", forced), ("greedy", greedy_tokens)))
