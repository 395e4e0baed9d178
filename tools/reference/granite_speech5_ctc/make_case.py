"""The granite_speech5_ctc reference case: seeded tiny conformer CTC encoders from transformers'
GraniteSpeechCTCEncoder, saved as checkpoint directories with a hand-made tokenizer, and their golden
values.

    tools/reference/run tools/reference/granite_speech5_ctc/make_case.py OUT_DIR

Two checkpoints, both converted by `tools/convert granite_speech5_ctc`:
- OUT_DIR/plain/: the transformers class as it is (no subsampling, self-conditioning after block
  num_layers // 2); its golden values come from the class's own forward.
- OUT_DIR/subsampled/: the same geometry with the frame rate halved at block 1 and self-conditioning
  after block 2 ("subsample_layers" and "self_conditioning_layer" in config.json). The class has no
  subsampling, so its golden values come from the class's modules with the halving written here in
  torch operators: the depthwise convolution at stride 2 and the residual the mean of frame pairs.

The committed case (tests/reference/granite_speech5_ctc/) keeps golden.gguf, both conversions
(plain.gguf, subsampled.gguf) and the subsampled checkpoint (checkpoint/), which the converter test
converts again.

OUT_DIR/golden.gguf holds "golden.pcm" (a seeded clip: noise under a rising, pulsing tone), "golden.features" (the stacked input, T_enc
rows: torchaudio's log-mel, the per-utterance floor over the frames kept, torchaudio's deltas of
window 3, pairs of frames), then for each case NAME "NAME.enc_out", "NAME.logits" and "NAME.greedy"
(greedy CTC ids, blank 0).
"""
import json
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F
import torchaudio
from transformers.models.granite_speech.configuration_granite_speech import GraniteSpeechEncoderConfig
from transformers.models.granite_speech.modeling_granite_speech import GraniteSpeechCTCEncoder

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "converters"))
from gguf_writer import GgufWriter, I32  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from seeded_case import NEAR_ONE, bias, containing, input_width, norm_weight, reseed  # noqa: E402

SEED = 7
N_MELS = 8
SAMPLES = 16000  # 100 hops: 100 mel frames, 50 encoder rows, seven attention blocks of 8 (the last short)
PIECES = ["<blank>", "<unk>", "\u2581"] + [chr(c) for c in range(ord("a"), ord("z") + 1)] + ["\u2581hello",
                                                                                            "\u2581world"]
ENCODER = dict(input_dim=4 * N_MELS, num_layers=3, hidden_dim=32, feedforward_mult=2, num_heads=2, dim_head=16,
               output_dim=len(PIECES), context_size=8, max_pos_emb=8, dropout=0.0, conv_kernel_size=5,
               conv_expansion_factor=2)


def write_tokenizer(path):
    vocab = {piece: i for i, piece in enumerate(PIECES)}
    tok = {"model": {"type": "Unigram", "vocab": [[p, -float(i)] for i, p in enumerate(PIECES)], "unk_id": 1},
           "added_tokens": [{"id": 0, "content": "<blank>", "special": True}], "vocab_index": vocab}
    with open(path, "w", encoding="utf-8") as f:
        json.dump(tok, f)


def features(pcm):
    """The stacked encoder input of the granite5_ctc front end."""
    mel = torchaudio.transforms.MelSpectrogram(sample_rate=16000, n_fft=512, win_length=400, hop_length=160,
                                               n_mels=N_MELS)(pcm)  # [mels, frames]
    frames0 = pcm.shape[-1] // 160
    T = 2 * ((frames0 + 1) // 2)
    logmel = mel[:, :T].clamp(min=1e-10).log10()
    logmel = torch.maximum(logmel, logmel.max() - 8.0) / 4 + 1
    delta = torchaudio.functional.compute_deltas(logmel.unsqueeze(0), win_length=3, mode="replicate")[0]
    frame = torch.cat([logmel, delta], dim=0).T  # [T, 2 mels]
    return frame.reshape(T // 2, 4 * N_MELS)


def subsampled_forward(enc, x, subsample, self_cond):
    """GraniteSpeechCTCEncoder's forward with the frame rate halved inside the convolution module of
    the blocks in `subsample` and self-conditioning after `self_cond` blocks."""
    x = enc.input_linear(x)
    dists = enc.attention_dists
    for idx, layer in enumerate(enc.layers):
        x = 0.5 * layer.ff1(x) + x
        x = layer.attn(x, attention_dists=dists) + x
        if idx in subsample:
            c = layer.conv
            h = c.glu(c.up_conv(c.norm(x).permute(0, 2, 1)))
            k = c.depth_conv.conv.weight
            h = F.conv1d(F.pad(h, c.depth_conv.padding), k, stride=2, groups=k.shape[0])
            h = c.down_conv(c.silu(c.batch_norm(h))).permute(0, 2, 1)
            half = x.shape[1] // 2
            r = 0.5 * (x[:, 0:2 * half:2] + x[:, 1:2 * half:2])
            x = r + h[:, :half]
        else:
            x = layer.conv(x) + x
        x = 0.5 * layer.ff2(x) + x
        x = layer.post_norm(x)
        if idx + 1 == self_cond:
            x = x + enc.out_mid(torch.softmax(enc.out(x), dim=-1))
    return x


def greedy(logits):
    ids, prev = [], -1
    for k in logits.argmax(-1).tolist():
        if k != prev and k != 0:
            ids.append(k)
        prev = k
    return ids


def main(out_dir):
    torch.manual_seed(0)
    g = torch.Generator().manual_seed(SEED + 1)
    t = torch.arange(SAMPLES) / 16000.0
    # Noise under a rising tone whose loudness comes and goes: the frames differ from one another.
    sweep = torch.sin(2 * np.pi * (200.0 * t + 1400.0 * t * t))
    pcm = 0.1 * torch.randn(SAMPLES, generator=g) + 0.5 * sweep * (0.5 + 0.5 * torch.sin(2 * np.pi * 3 * t)) ** 2
    x = features(pcm)
    w = GgufWriter()
    w.string("general.architecture", "granite_speech5_ctc_case")
    w.tensor("golden.pcm", pcm.numpy().astype(np.float32))
    w.tensor("golden.features", x.numpy().astype(np.float32))
    cases = (("plain", [], ENCODER["num_layers"] // 2), ("subsampled", [1], 2))
    for i, (name, subsample, self_cond) in enumerate(cases):
        cfg = GraniteSpeechEncoderConfig(**ENCODER)
        enc = GraniteSpeechCTCEncoder(cfg)
        reseed(enc, (9, 17)[i], [(norm_weight, NEAR_ONE), (bias, 0.05), (containing("rel_pos_emb"), 0.5)],
               fan_in=input_width)
        ckpt = os.path.join(out_dir, name)
        cfg.subsample_layers = subsample
        cfg.self_conditioning_layer = self_cond
        cfg.blank_id = 0
        enc.save_pretrained(ckpt)
        write_tokenizer(os.path.join(ckpt, "tokenizer.json"))
        with torch.no_grad():
            if not subsample:
                h = enc(x.unsqueeze(0)).last_hidden_state
                same = subsampled_forward(enc, x.unsqueeze(0), [], self_cond)
                assert torch.allclose(h, same, atol=1e-5), "the rewritten forward differs from the class"
            else:
                h = subsampled_forward(enc, x.unsqueeze(0), subsample, self_cond)
            logits = enc.out(h)[0]
        w.tensor(name + ".enc_out", h[0].numpy().astype(np.float32))
        w.tensor(name + ".logits", logits.numpy().astype(np.float32))
        ids = greedy(logits)
        w.tensor(name + ".greedy", np.array(ids if ids else [-1], dtype=np.int32), I32)
        print(name, "frames", h.shape[1], "greedy", ids)
    w.write(os.path.join(out_dir, "golden.gguf"))


if __name__ == "__main__":
    main(sys.argv[1])
