"""Times MoonshineForConditionalGeneration at the published tiny geometry (random weights) on a
60 s recording: the encoder and a greedy decode of all 194 positions, on one thread and on every
thread the runner allows.

    tools/reference/run tools/reference/moonshine/time_tiny.py [THREADS...]

THREADS defaults to 1 and the runner's thread count.
"""
import sys
import os
import time

import numpy as np
import torch
from transformers import MoonshineConfig, MoonshineForConditionalGeneration

TINY = dict(vocab_size=32768, hidden_size=288, intermediate_size=1152, encoder_num_hidden_layers=6,
            decoder_num_hidden_layers=6, encoder_num_attention_heads=8, decoder_num_attention_heads=8,
            max_position_embeddings=194, pad_head_dim_to_multiple_of=8, bos_token_id=1, eos_token_id=2,
            decoder_start_token_id=1, pad_token_id=2)


def main():
    torch.manual_seed(0)
    model = MoonshineForConditionalGeneration(MoonshineConfig(**TINY)).eval()
    rng = np.random.default_rng(9)
    t = np.arange(60 * 16000) / 16000.0
    audio = (0.3 * np.sin(2 * np.pi * 220 * t) + 0.05 * rng.uniform(-1, 1, t.size)).astype(np.float32)
    x = torch.from_numpy(audio)[None]
    n = TINY["max_position_embeddings"]
    counts = [int(a) for a in sys.argv[1:]] or [1, int(os.environ.get("OMP_NUM_THREADS", "1"))]
    for threads in counts:
        torch.set_num_threads(threads)
        with torch.no_grad():
            model.generate(input_values=x, max_new_tokens=4, min_new_tokens=4, do_sample=False)  # warm-up
            best_enc, best_all = 1e9, 1e9
            for _ in range(2):
                t0 = time.perf_counter()
                model.model.encoder(x)
                best_enc = min(best_enc, time.perf_counter() - t0)
                t0 = time.perf_counter()
                out = model.generate(input_values=x, max_new_tokens=n, min_new_tokens=n, do_sample=False)
                best_all = min(best_all, time.perf_counter() - t0)
        print("threads %d: encoder %.1f ms, encode+decode %.1f ms (%d tokens), rtf %.4f"
              % (threads, best_enc * 1e3, best_all * 1e3, out.shape[1] - 1, best_all / 60.0))


if __name__ == "__main__":
    main()
