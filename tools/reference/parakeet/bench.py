"""The reference side of the parakeet benchmark: transformers' ParakeetForTDT at the 110M-class
geometry (17 blocks, width 512, 8 heads, predictor and joint 640, 1025 outputs, random weights) on
the same 60 s recording as tools/bench/parakeet_bench.cpp, on one thread and on every usable core.

    tools/reference/run tools/reference/parakeet/bench.py
"""
import os
import time

import numpy as np
import torch
from transformers import ParakeetFeatureExtractor, ParakeetForTDT, ParakeetTDTConfig

ENCODER = dict(hidden_size=512, num_hidden_layers=17, num_attention_heads=8, intermediate_size=2048,
               conv_kernel_size=9, subsampling_conv_channels=256, num_mel_bins=80)


def recording():
    # The benchmark's signal: uniform noise of amplitude 0.05 under a 220 Hz tone of 0.3.
    rng = np.random.default_rng(9)
    n = 60 * 16000
    t = np.arange(n) / 16000.0
    return (rng.uniform(-0.05, 0.05, n) + 0.3 * np.sin(2 * np.pi * 220 * t)).astype(np.float32)


def main():
    torch.manual_seed(0)
    model = ParakeetForTDT(ParakeetTDTConfig(vocab_size=1025, blank_token_id=1024, pad_token_id=1024,
                                             decoder_hidden_size=640, num_decoder_layers=1,
                                             encoder_config=ENCODER)).eval()
    fe = ParakeetFeatureExtractor()
    audio = recording()
    cores = len(os.sched_getaffinity(0))
    for threads in (1, cores):
        torch.set_num_threads(threads)
        times = []
        for it in range(3):  # the first run is untimed
            t0 = time.perf_counter()
            with torch.no_grad():
                inputs = fe(audio, sampling_rate=16000, return_tensors="pt")
                t1 = time.perf_counter()
                enc = model.encoder(input_features=inputs["input_features"], attention_mask=inputs["attention_mask"])
                t2 = time.perf_counter()
                out = model.generate(input_features=inputs["input_features"], attention_mask=inputs["attention_mask"],
                                     decoder_start_token_id=1024)
            t3 = time.perf_counter()
            if it > 0:
                # generate encodes again: the decode time is its total less one encoder pass.
                times.append((t1 - t0, t2 - t1, (t3 - t2) - (t2 - t1), (t3 - t2) + (t1 - t0)))
        fe_s, enc_s, dec_s, total = (float(np.mean([t[i] for t in times])) for i in range(4))
        n_tokens = int((out.sequences[0, 1:] != 1024).sum())
        print("reference parakeet tdt 110M 60 s: threads=%d rtf=%.4f features_ms=%.0f encode_ms=%.0f "
              "decode_ms=%.0f tokens=%d" % (threads, total / 60.0, fe_s * 1e3, enc_s * 1e3, dec_s * 1e3, n_tokens))


if __name__ == "__main__":
    main()
