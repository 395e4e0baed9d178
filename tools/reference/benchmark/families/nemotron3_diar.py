"""nemotron3_diar at a geometry of the published size class (18 blocks of 512 over 128 stacked mels, a
192-wide head, 4 speakers; random weights): velora_bench_nemotron3_diar's 60 s diarization with the
very-high-latency preset (3 chunks of up to 340 encoder frames with 40 of right context, cache 264,
FIFO 40) against the same step network in torch (tools/reference/nemotron3_diar/network.py, FP32) over
the same chunk windows. No implementation of the model exists in the reference environment: the torch
side is our own network, so the comparison is of the same arithmetic, not of a maker's code."""
import os
import sys

from benchmark.cases import Case, Ours, counter, ms, real_time

REFERENCE = "PyTorch (the nemotron3 step network of tools/reference/nemotron3_diar/network.py, FP32)"

CASES = [
    Case("torch", "nemotron3_diar against its step network in torch: random weights on each side",
         {"front_end": "log-mel of the 60 s recording", "encoder": "the 3 chunk steps",
          "run": "whole 60 s diarization"}, [
             Ours("velora_bench_nemotron3_diar", "BM_Nemotron3Diarize60s/threads:{threads}",
                  {"front_end": ms("frontend_ms"), "encoder": ms("encode_ms"), "run": real_time},
                  {"rtf": counter("rtf")}),
         ]),
]


def measure(case, threads, workdir):
    import torch

    from benchmark.timing import recording, timed

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "nemotron3_diar"))
    import network

    torch.set_num_threads(threads)
    g = network.GEOM
    w = network.make_weights(g)
    pcm = torch.from_numpy(recording(60).copy()).float()
    with torch.inference_mode():
        fe, mel = timed(lambda: network.log_mel(w, g, pcm), reps=2)
        run, rows = timed(lambda: network.diarize(w, g, pcm), reps=2)
    return {"phases": {"front_end": fe, "encoder": run - fe, "run": run},
            "info": {"rtf": run / 60.0}}
