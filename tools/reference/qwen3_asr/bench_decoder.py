"""Per-token greedy decode cost of transformers' Qwen3ForCausalLM at the 0.6B-class geometry of
qwen3_asr's decoder (28 layers, hidden 1024, 16/8 heads of 128, intermediate 3072, 151936 pieces, tied
head), random weights, float32 on the CPU: a 200-token prompt, then 32 greedy tokens with the KV cache.

    tools/reference/run tools/reference/qwen3_asr/bench_decoder.py [THREADS...]
"""
import sys
import time

import torch
from transformers import Qwen3Config, Qwen3ForCausalLM

CONFIG = dict(vocab_size=151936, hidden_size=1024, intermediate_size=3072, num_hidden_layers=28,
              num_attention_heads=16, num_key_value_heads=8, head_dim=128, rms_norm_eps=1e-6,
              rope_theta=1000000.0, max_position_embeddings=65536, tie_word_embeddings=True,
              eos_token_id=None, bos_token_id=None, pad_token_id=None)
PROMPT, STEPS = 200, 32


def main(threads):
    torch.manual_seed(0)
    model = Qwen3ForCausalLM(Qwen3Config(**CONFIG)).eval()
    ids = torch.tensor([[(i * 7919) % CONFIG["vocab_size"] for i in range(PROMPT)]])
    for n in threads:
        torch.set_num_threads(n)
        with torch.inference_mode():
            model.generate(input_ids=ids, max_new_tokens=2, min_new_tokens=2, do_sample=False)  # warm-up
            t0 = time.perf_counter()
            model.generate(input_ids=ids, max_new_tokens=1, min_new_tokens=1, do_sample=False)
            t1 = time.perf_counter()
            model.generate(input_ids=ids, max_new_tokens=STEPS + 1, min_new_tokens=STEPS + 1, do_sample=False)
            t2 = time.perf_counter()
        prefill = t1 - t0
        per_token = ((t2 - t1) - prefill) / STEPS
        print(f"threads={n} prefill_ms={prefill * 1000:.1f} ms_per_token={per_token * 1000:.2f}")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [1])
