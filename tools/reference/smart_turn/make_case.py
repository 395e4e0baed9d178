"""The reference case of the smart_turn family: a seeded tiny Smart Turn network (network.py:
transformers' WhisperEncoder and the end-of-turn head) exported to ONNX as its maker publishes it,
and what the torch network computes for one clip.

    tools/reference/run tools/reference/smart_turn/make_case.py OUT_DIR

Writes OUT_DIR/model.onnx, the input of `tools/convert smart_turn`, and OUT_DIR/golden.gguf with the
clip ("audio"), its normalised window ("fe.window"), the window's log-mel ("enc.mel.in", frames x
mels), the encoder output ("enc.final", frames x width), the pooling weights, the pooled vector, the
logit and the turn probability ("head.prob"), all computed in double precision from the float32
weights. The export is checked against the torch network with onnxruntime, and the log-mel against
transformers' WhisperFeatureExtractor."""
import os
import sys

import numpy as np
import torch

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "converters"))
import network  # noqa: E402
from gguf_writer import GgufWriter  # noqa: E402

# 1 s windows: 100 mel frames, 50 encoder positions.
GEOM = {"mels": 16, "d_model": 32, "layers": 2, "heads": 4, "ffn": 64, "positions": 50,
        "pool_hidden": 16, "cls_hidden1": 16, "cls_hidden2": 8}
WINDOW = 2 * GEOM["positions"] * 160
EPS = 1e-7
CLIP = 9600  # 0.6 s, preceded by 0.4 s of padding


def clip(n=CLIP):
    t = np.arange(n) / 16000.0
    rng = np.random.default_rng(11)
    x = 0.3 * np.sin(2 * np.pi * 180 * t) * np.exp(-2.0 * t) + 0.1 * np.sin(2 * np.pi * 1400 * t + 0.3)
    return (x + 0.01 * rng.standard_normal(n)).astype(np.float32)


def check_feature_extractor(window, mel):
    from transformers import WhisperFeatureExtractor

    fe = WhisperFeatureExtractor(feature_size=GEOM["mels"], sampling_rate=16000, hop_length=160, chunk_length=1,
                                 n_fft=400)
    got = fe(window.astype(np.float32), sampling_rate=16000, return_tensors="np", padding="max_length",
             max_length=WINDOW)["input_features"][0]
    err = np.max(np.abs(got - mel))
    assert err < 1e-4, f"log-mel differs from WhisperFeatureExtractor by {err}"


def export(model, path, feats):
    torch.onnx.export(model, (feats,), path, input_names=["input_features"], output_names=["logits"],
                      opset_version=17, dynamo=False)
    import onnxruntime

    sess = onnxruntime.InferenceSession(path, providers=["CPUExecutionProvider"])
    got = sess.run(None, {"input_features": feats.numpy()})[0]
    want = model(feats).detach().numpy()
    assert np.max(np.abs(got - want)) < 1e-5, (got, want)


def main(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    model = network.make_model(GEOM, 2027)
    audio = clip()
    window = network.window_of(audio.astype(np.float64), WINDOW, EPS)
    mel = network.log_mel(window, GEOM["mels"])
    check_feature_extractor(window, mel.numpy())
    export(model, os.path.join(out_dir, "model.onnx"), mel.float()[None])

    with torch.no_grad():
        stages = model.double().stages(mel[None])
    g = GgufWriter()
    g.string("reference.source", "tools/reference/smart_turn/make_case.py")
    g.tensor("audio", audio)
    g.tensor("fe.window", window.astype(np.float32))
    g.tensor("enc.mel.in", mel.T.numpy().astype(np.float32))
    for name, t in stages.items():
        g.tensor(name, t[0].numpy().astype(np.float32).reshape(t[0].shape if t[0].ndim else (1,)))
    g.write(os.path.join(out_dir, "golden.gguf"))
    print("prob", float(stages["head.prob"][0]))


if __name__ == "__main__":
    main(sys.argv[1])
