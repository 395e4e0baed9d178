"""ecapa_tdnn at the published geometry (60 mels, block width 1024, 107 labels; random weights, FP32):
velora_bench_ecapa_tdnn's language-id run on one 10 s clip (its log-mel and network) against the torch
network of tools/reference/ecapa_tdnn/network.py on the same kind of clip, in eval mode."""
import os
import sys

from benchmark.cases import Case, Ours, counter, ms, real_time

REFERENCE = "PyTorch (the ECAPA-TDNN network of tools/reference/ecapa_tdnn/network.py, FP32)"

CASES = [
    Case("torch", "ecapa_tdnn against its network in torch: random weights on each side, FP32",
         {"front_end": "log-mel of a 10 s clip", "encoder": "the network over it", "run": "one 10 s clip"}, [
             Ours("velora_bench_ecapa_tdnn", "BM_EcapaLangid10s/threads:{threads}",
                  {"front_end": ms("frontend_ms"), "encoder": ms("network_ms"), "run": real_time},
                  {"clips/s": counter("clips_per_s")}),
         ]),
]


def measure(case, threads, workdir):
    import torch

    from benchmark.timing import timed

    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ecapa_tdnn")
    sys.path.insert(0, here)
    sys.path.insert(0, os.path.join(here, "..", "..", "converters"))
    import bench
    import network

    torch.set_num_threads(threads)
    emb, cls, fb, wav = bench.network_and_clip()

    def front_end():
        return network.fbank(wav, fb, 400, 160, 400, 1e-10, 80.0)

    with torch.inference_mode():
        mel = front_end()
        network.run(emb, cls, mel)
        fe, _ = timed(front_end, reps=3)
        net, _ = timed(lambda: network.run(emb, cls, mel), reps=3)
    return {"phases": {"front_end": fe, "encoder": net, "run": fe + net}, "info": {"clips/s": 1.0 / (fe + net)}}
