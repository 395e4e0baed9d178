"""canary: the same seeded model (the maker's NeMo layout at the 180M-class geometry, random weights:
17 conformer blocks of width 512 from transformers' ParakeetEncoder, a projection to 4 decoder layers
of width 1024, 5248 pieces; converted by our converter with F16 matrices) in velora_bench_canary
against PyTorch in FP32 on the benchmarks' 60 s recording: the encoder (transformers'
ParakeetEncoder and the projection), the greedy decoder per token (64 tokens after the ten-token
prompt, torch's own operators over key/value caches) and the whole run."""
import os
import sys

from benchmark.cases import Case, Ours, ms, real_time, tokens_and_size

REFERENCE = "PyTorch (transformers ParakeetEncoder and a torch-operator decoder with KV caches, FP32)"
TOKENS = 64
GEOMETRY = dict(enc_d=512, enc_layers=17, enc_heads=8, enc_ff=2048, kernel=9, channels=256, dec_d=1024,
                dec_heads=8, dec_ff=4096, dec_layers=4, positions=1024, vocab=5248)

CASES = [
    Case("180m", "canary-180m-flash geometry: the same seeded model, F16 matrices (velora) and FP32 (PyTorch)",
         {"encoder": "60 s", "decode": "greedy, after the encoder", "run": "60 s recording"}, [
             Ours("velora_bench_canary", "BM_CanaryRun60s/threads:{threads}",
                  {"encoder": ms("encode_ms"),
                   "decode": lambda r: r["decode_ms"] / 1e3 / max(r["tokens"], 1),
                   "run": real_time},
                  tokens_and_size(), model="180m-f16.gguf"),
         ]),
]


def case_module():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "canary"))
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "converters"))
    import make_case

    return make_case


def pieces():
    mc = case_module()
    return mc.PIECES + [mc.MARK + "w%d" % i for i in range(len(mc.PIECES), GEOMETRY["vocab"])]


def prepare(kit, cases):
    if not kit.has("180m-nemo"):
        kit.checkpoint("180m", "180m-nemo")
    if not kit.has("180m-f16.gguf"):
        kit.convert("canary", "180m-nemo", "180m-f16.gguf", "--f16")


def checkpoint(case, out):
    import torch

    mc = case_module()
    torch.manual_seed(0)
    w = mc.nemo_encoder_names(mc.encoder(3, GEOMETRY).state_dict())
    w.update(mc.decoder_weights(4, GEOMETRY))
    mc.write_checkpoint(out, w, GEOMETRY, pieces())


def measure(case, threads, workdir):
    import torch
    import torch.nn.functional as F
    from transformers import ParakeetFeatureExtractor

    from benchmark.timing import recording, timed

    mc = case_module()
    from torch_checkpoint import load_state_dict

    w = {k: torch.from_numpy(v.copy()) for k, v in
         load_state_dict(os.path.join(workdir, "180m-nemo", "model_weights.ckpt")).items() if v.dtype.kind == "f"}
    enc_model = mc.encoder(3, GEOMETRY)
    fe = ParakeetFeatureExtractor(feature_size=128)
    inputs = fe(recording(60), sampling_rate=16000, return_tensors="pt")
    feats, mask = inputs["input_features"], inputs["attention_mask"]

    def encode():
        hidden = enc_model(input_features=feats, attention_mask=mask).last_hidden_state[0]
        return F.linear(hidden, w["encoder_decoder_proj.weight"], w["encoder_decoder_proj.bias"])

    phases = {}
    with torch.inference_mode():
        phases["encoder"], enc = timed(encode, reps=1)
        decode, _ = timed(lambda: mc.greedy_cached(w, enc, mc.PROMPT, TOKENS, GEOMETRY), reps=1)
        phases["decode"] = decode / TOKENS
        phases["run"], _ = timed(lambda: mc.greedy_cached(w, encode(), mc.PROMPT, TOKENS, GEOMETRY), reps=1)
    return {"phases": phases, "info": {"tokens": TOKENS}}
