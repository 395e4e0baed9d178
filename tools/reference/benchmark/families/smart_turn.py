"""smart_turn at the published geometry (whisper-tiny's encoder: 4 layers, width 384, 6 heads, 80 mels
over an 8 s window; pooling 256, classifier 256 and 64): one seeded network, exported to ONNX and
converted by our converter, scored by velora_bench_smart_turn on one 8 s clip against the same network
in torch (tools/reference/smart_turn/network.py: transformers' WhisperEncoder and the head, FP32), fed
by transformers' WhisperFeatureExtractor as the maker's pipeline is."""
import os
import sys

from benchmark.cases import Case, Ours, counter, ms, real_time

REFERENCE = "PyTorch (transformers' WhisperEncoder and the Smart Turn head, FP32; WhisperFeatureExtractor)"

GEOM = {"mels": 80, "d_model": 384, "layers": 4, "heads": 6, "ffn": 1536, "positions": 400,
        "pool_hidden": 256, "cls_hidden1": 256, "cls_hidden2": 64}
SEED = 2027
WINDOW = 8 * 16000

CASES = [
    Case("torch", "smart_turn against its network in torch: the same seeded weights on each side, FP32",
         {"front_end": "log-mel of the 8 s window", "encoder": "encoder and head", "run": "one 8 s clip"}, [
             Ours("velora_bench_smart_turn", "BM_SmartTurnClip8s/threads:{threads}",
                  {"front_end": ms("frontend_ms"), "encoder": ms("network_ms"), "run": real_time},
                  {"clips/s": counter("clips_per_s")}, model="published.gguf"),
         ]),
]


def _network():
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "smart_turn")
    sys.path.insert(0, here)
    import network

    return network


def prepare(kit, cases):
    if not kit.has("published.onnx"):
        kit.checkpoint("torch", "published.onnx")
    if not kit.has("published.gguf"):
        kit.convert("smart_turn", "published.onnx", "published.gguf")


def checkpoint(case, out):
    import torch

    network = _network()
    model = network.make_model(GEOM, SEED)
    feats = torch.zeros(1, GEOM["mels"], 2 * GEOM["positions"])
    torch.onnx.export(model, (feats,), out, input_names=["input_features"], output_names=["logits"],
                      opset_version=17, dynamo=False)


def measure(case, threads, workdir):
    import numpy as np
    import torch
    from transformers import WhisperFeatureExtractor

    from benchmark.timing import recording, timed

    network = _network()
    torch.set_num_threads(threads)
    model = network.make_model(GEOM, SEED)
    fe = WhisperFeatureExtractor(feature_size=GEOM["mels"], sampling_rate=16000, hop_length=160, chunk_length=8,
                                 n_fft=400)
    clip = recording(8)[:WINDOW].astype(np.float32)

    def front_end():
        x = fe(clip, sampling_rate=16000, return_tensors="np", padding="max_length", max_length=WINDOW,
               truncation=True, do_normalize=True)["input_features"]
        return torch.from_numpy(x)

    with torch.inference_mode():
        feats = front_end()
        model(feats)
        t_fe, _ = timed(front_end, reps=5)
        t_net, _ = timed(lambda: model(feats), reps=5)
    return {"phases": {"front_end": t_fe, "encoder": t_net, "run": t_fe + t_net},
            "info": {"clips/s": 1.0 / (t_fe + t_net)}}
