"""sava at the benchmark geometry (128 mels, 640-sample frames, width 512, trunk mamba / attention /
mamba / attention, random weights): velora_bench_sava's 60 s stream (1500 frames, scored in steps of
64 frames) against the network of tools/reference/sava/make_case.py in torch (FP32), which runs the
whole recording as one sequence: the Mamba-2 scan as a loop over frames, attention with a banded
causal mask."""
import os
import sys

from benchmark.cases import Case, Ours, counter, real_time

REFERENCE = "PyTorch (the sava network over the whole recording, FP32)"

FRAMES, FRAME = 60 * 16000 // 640, 640

CASES = [
    Case("torch", "sava against its network in torch: random weights on each side, FP32",
         {"run": f"60 s stream, {FRAMES} frames"}, [
             Ours("velora_bench_sava", "BM_SavaVadScore60s/threads:{threads}", {"run": real_time},
                  {"frames/s": counter("frames_per_s")}),
         ]),
]


def measure(case, threads, workdir):
    import torch

    from benchmark.timing import recording, timed

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sava"))
    import make_case

    torch.set_num_threads(threads)
    torch.set_default_dtype(torch.float32)
    att = dict(heads=8, kv=2, hd=64, window=64, xsa=False, alpha=1.0)
    g = dict(make_case.GEOM, n_fft=400, hop=160, mels=128, frame=FRAME, hidden=512, ffn=2048,
             layers=["mamba", "attention", "mamba", "attention"], expand=2, mamba_hd=64, state=128, groups=1,
             kernel=4, trunk=att, vad=att, turn=att, vad_hidden=512, vad_ffn=1536, turn_hidden=512, turn_ffn=1536,
             horizons=[0, 5, 10, 20], embed=64, lookahead=3, frames=FRAMES)
    w = {k: v.float() for k, v in make_case.make_params(g).items()}
    pcm = torch.from_numpy(recording(60)[: FRAMES * FRAME].copy())

    def stream():
        with torch.inference_mode():
            make_case.forward(g, w, pcm, None)

    seconds, _ = timed(stream, reps=1)
    return {"phases": {"run": seconds}, "info": {"frames/s": FRAMES / seconds}}
