"""The sava network in PyTorch at the benchmark's geometry (128 mels, 640-sample frames, width 512,
trunk mamba/attention/mamba/attention, random weights), timed on a 60 s stream (1500 frames), for the
benchmark's reference figures.

  tools/reference/run tools/reference/sava/bench.py [THREADS]

The whole stream runs as one sequence (make_case.py's forward: the Mamba-2 scan as a loop over frames,
attention with a banded causal mask), in float32. Prints frames per second and the peak resident size.
"""
import os
import resource
import sys
import time

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_case  # noqa: E402


def main():
    if len(sys.argv) > 1:
        torch.set_num_threads(int(sys.argv[1]))
    torch.set_default_dtype(torch.float32)
    att = dict(heads=8, kv=2, hd=64, window=64, xsa=False, alpha=1.0)
    g = dict(make_case.GEOM, n_fft=400, hop=160, mels=128, frame=640, hidden=512, ffn=2048,
             layers=["mamba", "attention", "mamba", "attention"], expand=2, mamba_hd=64, state=128, groups=1,
             kernel=4, trunk=att, vad=att, turn=att, vad_hidden=512, vad_ffn=1536, turn_hidden=512, turn_ffn=1536,
             horizons=[0, 5, 10, 20], embed=64, lookahead=3, frames=1500)
    w = {k: v.float() for k, v in make_case.make_params(g).items()}
    pcm = make_case.signal(g["frames"] * g["frame"]).float()
    with torch.no_grad():
        make_case.forward(g, w, pcm[: 64 * g["frame"]], None)  # warm-up
        t0 = time.perf_counter()
        make_case.forward(g, w, pcm, None)
        seconds = time.perf_counter() - t0
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print("torch sava 60 s: threads %d, %.1f ms, %.0f frames/s, rtf %.4f, peak %.0f MB"
          % (torch.get_num_threads(), seconds * 1e3, g["frames"] / seconds, seconds / 60.0, peak_mb))


if __name__ == "__main__":
    main()
