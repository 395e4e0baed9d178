"""Times the PyTorch ECAPA-TDNN of network.py at the published geometry (60 mels, block width 1024,
107 labels; random weights, float32, eval mode) on one 10 s clip: the log-mel and the network, on one
thread and on every core, with clips per second and the peak resident memory.

    tools/reference/run tools/reference/ecapa_tdnn/bench.py [ROUNDS]

The counterpart of build/release/tools/bench/velora_bench_ecapa_tdnn."""
import os
import resource
import sys
import time

import torch

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "converters"))
import network  # noqa: E402
from ecapa_tdnn import filterbank  # noqa: E402

CFG = {
    "n_mels": 60, "channels": [1024, 1024, 1024, 1024, 3072], "kernel_sizes": [5, 3, 3, 3, 1],
    "dilations": [1, 2, 3, 4, 1], "res2net_scale": 8, "se_channels": 128, "attention_channels": 128,
    "asp_eps": 1e-12, "embedding_dim": 256, "classifier_hidden": 512, "classifier_leaky_slope": 0.01,
    "n_classes": 107,
}


def network_and_clip():
    """The seeded network in eval mode, the mel filter bank and a 10 s tone under noise."""
    torch.manual_seed(0)
    emb, cls = network.Embedding(CFG).eval(), network.Classifier(CFG).eval()
    fb = torch.from_numpy(filterbank(60, 400))
    t = torch.arange(160000) / 16000.0
    wav = 0.3 * torch.sin(2 * torch.pi * 220 * t) + 0.01 * torch.randn(160000)
    return emb, cls, fb, wav


def main(rounds):
    emb, cls, fb, wav = network_and_clip()
    all_cores = len(os.sched_getaffinity(0))
    for threads in (1, all_cores):
        torch.set_num_threads(threads)
        with torch.inference_mode():
            network.run(emb, cls, network.fbank(wav, fb, 400, 160, 400, 1e-10, 80.0))
            fe = net = 0.0
            for _ in range(rounds):
                t0 = time.perf_counter()
                mel = network.fbank(wav, fb, 400, 160, 400, 1e-10, 80.0)
                t1 = time.perf_counter()
                network.run(emb, cls, mel)
                t2 = time.perf_counter()
                fe, net = fe + t1 - t0, net + t2 - t1
        print(f"torch threads={threads}: clips_per_s={rounds / (fe + net):.2f} frontend_ms={1000 * fe / rounds:.1f} "
              f"network_ms={1000 * net / rounds:.1f} peak_rss_mb={resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 5)
