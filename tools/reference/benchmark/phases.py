"""Measurements that several families' reference sides take the same way: a causal language model's
prefill and greedy steps with its cache, and a CTC recogniser's front end, encoder and greedy collapse."""
import time

from benchmark.timing import timed


def split_by_case(case, decoder, encoder):
    """decoder() for the decoder cases, encoder() for the others: seeded, without autograd."""
    import torch

    torch.manual_seed(0)
    with torch.inference_mode():
        return decoder() if case.name.startswith("decoder") else encoder()


def causal_lm_phases(model, vocab_size, prompt, steps):
    """The prefill of a `prompt`-token prompt into an empty cache ("prefill", median of three) and the
    per-token cost of `steps` greedy steps with the cache after it ("decode", median of three runs after
    a warm-up)."""
    import torch

    ids = torch.tensor([[(i * 7919) % vocab_size for i in range(prompt)]])

    def prefill():
        return model(input_ids=ids, use_cache=True, logits_to_keep=1)

    def per_token():
        out = prefill()
        cache, token = out.past_key_values, out.logits[:, -1].argmax(-1, keepdim=True)
        t0 = time.perf_counter()
        for _ in range(steps):
            out = model(input_ids=token, past_key_values=cache, use_cache=True)
            token = out.logits[:, -1].argmax(-1, keepdim=True)
        return (time.perf_counter() - t0) / steps

    phases = {}
    phases["prefill"], _ = timed(prefill, reps=3)
    per_token()  # warm-up
    phases["decode"] = sorted(per_token() for _ in range(3))[1]
    return phases


def ctc_collapse(best, dropped):
    """The greedy CTC tokens of the best ids per frame: repeats merged, the ids in `dropped` left out."""
    out, prev = [], -1
    for c in best:
        if c != prev and c not in dropped:
            out.append(c)
        prev = c
    return out


def ctc_phases(front_end, logits_of, dropped):
    """front_end() ("front_end"), logits_of(features) ("encoder") and the greedy collapse ("decoder"),
    timed without autograd; "run" is their sum, "tokens" the collapse's length."""
    import torch

    with torch.inference_mode():
        fe_s, x = timed(front_end, reps=3)
        enc_s, logits = timed(lambda: logits_of(x), reps=2)
        dec_s, ids = timed(lambda: ctc_collapse(logits.argmax(-1).tolist(), dropped), reps=3)
    return {"phases": {"front_end": fe_s, "encoder": enc_s, "decoder": dec_s, "run": fe_s + enc_s + dec_s},
            "info": {"tokens": float(len(ids))}}
