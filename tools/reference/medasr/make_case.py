"""The medasr reference case: a seeded tiny LasrForCTC made with transformers, saved as a checkpoint
directory, converted by tools/convert medasr, and its outputs over a test signal.

  tools/reference/run tools/reference/medasr/make_case.py OUT_DIR [--fault NAME]

Writes OUT_DIR/checkpoint/ (config.json, model.safetensors, preprocessor_config.json, tokenizer.json:
the input of the converter), OUT_DIR/model.gguf (its output) and OUT_DIR/golden.gguf with the input
"pcm", the log-mel "features" [frames, mels], the encoder's "enc.out" [T, h], the CTC "logits" [T, V],
the greedy "tokens" and "frames" (I32) and the tokenizer's "text". The model runs in double precision
on the float32 weights the checkpoint holds.

--fault NAME perturbs the reference to show that the check catches it: "swap_residuals" swaps the
two feed-forward residual weights.
"""
import argparse
import itertools
import os
import sys

import numpy as np
import torch
from transformers import LasrCTCConfig, LasrFeatureExtractor, LasrForCTC, LasrTokenizer

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "converters"))
import hf_medasr as converter  # noqa: E402
from gguf_writer import I32, GgufWriter  # noqa: E402

MARK = "\u2581"
PIECES = ["<pad>", "</s>", "<s>", "<unk>", MARK] + [chr(c) for c in range(ord("a"), ord("a") + 12)] + \
    [MARK + "dose", MARK + "mg", MARK + "pain", MARK + "knee"]
MELS, N_FFT, WIN, HOP = 16, 512, 400, 160
ENCODER = dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4, intermediate_size=48,
               conv_kernel_size=4, subsampling_conv_channels=16, num_mel_bins=MELS, subsampling_conv_kernel_size=5,
               subsampling_conv_stride=2, max_position_embeddings=64, layer_norm_eps=1e-6,
               rope_parameters={"rope_type": "default", "rope_theta": 10000.0})


def signal(n):
    t = np.arange(n, dtype=np.float64) / 16000.0
    x = 0.4 * np.sin(2 * np.pi * 310.0 * t) * (0.6 + 0.4 * np.sin(2 * np.pi * 2.0 * t))
    x += 0.1 * np.sin(2 * np.pi * 1730.0 * t + 0.5)
    x[n // 2: n // 2 + 1600] *= 0.05
    return x.astype(np.float32)


BLANK_BIAS = 0.5


def feature_extractor():
    return LasrFeatureExtractor(feature_size=MELS, sampling_rate=16000, hop_length=HOP, n_fft=N_FFT, win_length=WIN)


def log_mel(pcm, dtype=torch.float32):
    """[1, frames, mels]."""
    return feature_extractor()._torch_extract_fbank_features(torch.tensor(pcm, dtype=torch.float64)[None, :]).to(dtype)


def seeded_model(fault):
    torch.manual_seed(5)
    cfg = LasrCTCConfig(vocab_size=len(PIECES), pad_token_id=0, encoder_config=dict(ENCODER))
    model = LasrForCTC(cfg).eval()
    g = torch.Generator().manual_seed(11)
    with torch.no_grad():
        for name, p in model.named_parameters():
            r = torch.rand(p.shape, generator=g) * 2 - 1
            if "norm" in name and name.endswith("weight"):
                p.copy_(1.0 + 0.1 * r)
            elif name.endswith("bias"):
                p.copy_(0.1 * r)
            else:
                fan_in = int(np.prod(p.shape[1:])) if p.dim() > 1 else 10
                p.copy_(r / np.sqrt(fan_in))
        for m in model.modules():
            if isinstance(m, torch.nn.BatchNorm1d):
                m.running_mean.copy_(0.2 * (torch.rand(m.running_mean.shape, generator=g) * 2 - 1))
                m.running_var.copy_(0.5 + torch.rand(m.running_var.shape, generator=g))
        # The control classes win some frames, so that the check sees them dropped.
        # The encoder's rows share a large common part: the head is centred on the test signal's mean
        # logits and scaled up, so that the frames' own differences choose the classes.
        model.ctc_head.weight.mul_(6.0)
        model.ctc_head.bias.zero_()
        mean = model(input_features=log_mel(signal(16000))).logits[0].mean(0)
        model.ctc_head.bias.copy_(0.05 * (torch.rand(mean.shape, generator=g) * 2 - 1) - mean)
        model.ctc_head.bias[0] += BLANK_BIAS
    return model


def collapse(ids):
    """Repeats collapse, the blank 0 separates them, classes 1 to 3 collapse but are not emitted."""
    out, frames, prev = [], [], -1
    for t, c in enumerate(ids):
        if c == 0:
            prev = -1
            continue
        if c != prev and c not in (1, 2, 3):
            out.append(c)
            frames.append(t)
        prev = c
    return out, frames


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("--fault")
    a = ap.parse_args()
    ck = os.path.join(a.out_dir, "checkpoint")
    os.makedirs(ck, exist_ok=True)
    model = seeded_model(a.fault)
    model.save_pretrained(ck, safe_serialization=True)
    fe = feature_extractor()
    fe.save_pretrained(ck)
    tok = LasrTokenizer(vocab=[(p, -float(i)) for i, p in enumerate(PIECES)], extra_ids=0,
                        additional_special_tokens=["<s>"])
    tok.save_pretrained(ck)
    converter.convert([ck], os.path.join(a.out_dir, "model.gguf"))

    pcm = signal(16000)
    features = log_mel(pcm, torch.float64)
    ref = model.double()
    if a.fault == "swap_residuals":
        for layer in ref.encoder.layers:
            layer.feed_forward_residual_weights = list(reversed(layer.feed_forward_residual_weights))
    with torch.no_grad():
        enc = ref.encoder(input_features=features).last_hidden_state[0]
        logits = ref(input_features=features).logits[0]
    best = logits.argmax(-1).tolist()
    ids, frames = collapse(best)
    text = tok.decode(best, skip_special_tokens=True)
    g = GgufWriter()
    g.tensor("pcm", pcm)
    g.tensor("features", features[0].numpy().astype(np.float32))
    g.tensor("enc.out", enc.numpy().astype(np.float32))
    g.tensor("logits", logits.numpy().astype(np.float32))
    g.tensor("tokens", np.array(ids or [-1], dtype=np.int32), I32)
    g.tensor("frames", np.array(frames or [-1], dtype=np.int32), I32)
    g.string("case.text", text)
    g.write(os.path.join(a.out_dir, "golden.gguf"))
    groups = [k for k, _ in itertools.groupby(best)]
    print(f"{features.shape[1]} mel frames, {enc.shape[0]} encoder frames; argmax groups {groups}")
    print(f"tokens {ids} at {frames}; text {text!r}")


if __name__ == "__main__":
    main()
