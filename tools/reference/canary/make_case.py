"""The canary reference case: a seeded tiny canary checkpoint in the maker's NeMo layout (the
encoder taken from transformers' ParakeetEncoder at 2 conformer blocks of width 16, a projection to a
decoder of width 24, 2 pre-norm transformer decoder layers, 48 pieces with the prompt pieces),
converted to GGUF by tools/convert canary, with its log-mel features, encoder output (after the
projection), teacher-forced logits of the prompt and the greedy tokens on a fixed 1 s clip. The
decoder's reference is written with torch's own operators (layer norm, attention, the position
table as a learned one).

    tools/reference/run tools/reference/canary/make_case.py OUT_DIR

Writes into OUT_DIR: checkpoint/ (model_config.yaml, model_weights.ckpt, tokenizer.model), model.gguf,
audio.f32, features.f32 (mels x frames), encoder.f32 (frames x decoder width), logits.f32 (raw logits,
one row per forced token) and tokens.txt ("prompt", "forced" and "greedy" lines of token ids).
"""
import math
import os
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F
from transformers import ParakeetEncoder, ParakeetEncoderConfig, ParakeetFeatureExtractor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "converters"))
import nemo_canary  # noqa: E402

MARK = "\u2581"
SPECIAL = ["<|endoftext|>", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|de|>",
           "<|pnc|>", "<|nopnc|>", "<|itn|>", "<|noitn|>", "<|notimestamp|>", "<|timestamp|>", "<|nodiarize|>",
           "<|diarize|>", "<|transcribe|>", "<|translate|>", "<pad>"]
PIECES = ["<unk>"] + SPECIAL + [MARK] + [chr(c) for c in range(ord("a"), ord("z") + 1)] + [MARK + "hello",
                                                                                          MARK + "world", MARK + "the"]
EOS = 1
MAX_TOKENS = 12
ENC_D, DEC_D, DEC_HEADS, DEC_FF, DEC_LAYERS, POSITIONS = 16, 24, 2, 48, 2, 64
# "\u2581", startofcontext, startoftranscript, emo:undefined, en, en, pnc, noitn, notimestamp, nodiarize.
PROMPT = [PIECES.index(p) for p in [MARK, "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>",
                                    "<|en|>", "<|en|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"]]
HF_TO_NEMO = {"q_proj": "linear_q", "k_proj": "linear_k", "v_proj": "linear_v", "o_proj": "linear_out",
              "relative_k_proj": "linear_pos", "bias_u": "pos_bias_u", "bias_v": "pos_bias_v", "conv.norm": "conv.batch_norm"}

CONFIG = f"""\
sample_rate: 16000
prompt_format: canary2
preprocessor:
  sample_rate: 16000
  normalize: per_feature
  window_size: 0.025
  window_stride: 0.01
  window: hann
  features: 128
  n_fft: 512
  dither: 1.0e-05
encoder:
  n_layers: 2
  d_model: {ENC_D}
  subsampling_factor: 8
  pos_emb_max_len: 5000
  xscaling: true
transf_decoder:
  config_dict:
    num_layers: {DEC_LAYERS}
    hidden_size: {DEC_D}
    inner_size: {DEC_FF}
    num_attention_heads: {DEC_HEADS}
    hidden_act: relu
    pre_ln: true
tokenizer:
  type: bpe
  model_path: nemo:tokenizer.model
"""


def sentencepiece_model(pieces):
    """A SentencePiece model file (its protobuf) listing the pieces with falling scores."""
    def varint(n):
        out = b""
        while True:
            b = n & 0x7F
            n >>= 7
            out += bytes([b | (0x80 if n else 0)])
            if not n:
                return out

    data = b""
    for i, p in enumerate(pieces):
        kind = 2 if p == "<unk>" else 3 if p.startswith("<") else 1
        raw = p.encode("utf-8")
        entry = b"\x0a" + varint(len(raw)) + raw + b"\x15" + struct.pack("<f", -float(i)) + b"\x18" + varint(kind)
        data += b"\x0a" + varint(len(entry)) + entry
    return data


def seeded(shape, g, kind):
    if kind == "norm":
        return 1.0 + 0.1 * torch.randn(shape, generator=g)
    if kind == "bias":
        return 0.1 * torch.randn(shape, generator=g)
    return torch.randn(shape, generator=g) / math.sqrt(shape[-1])


def encoder(seed):
    cfg = ParakeetEncoderConfig(hidden_size=ENC_D, num_hidden_layers=2, num_attention_heads=2, intermediate_size=32,
                                conv_kernel_size=5, subsampling_conv_channels=4, num_mel_bins=128, scale_input=True,
                                dropout=0.0, attention_dropout=0.0, activation_dropout=0.0, layerdrop=0.0)
    model = ParakeetEncoder(cfg)
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.named_parameters():
            kind = "norm" if "norm" in name and name.endswith("weight") else \
                "bias" if name.endswith("bias") or "bias_u" in name or "bias_v" in name else "matrix"
            p.copy_(seeded(p.shape, g, kind) if kind != "matrix" else
                    torch.randn(p.shape, generator=g) / math.sqrt(max(p[0].numel() if p.dim() > 1 else p.numel(), 1)))
        for name, b in model.named_buffers():
            if name.endswith("running_mean"):
                b.copy_(0.1 * torch.randn(b.shape, generator=g))
            elif name.endswith("running_var"):
                b.copy_(0.5 + torch.rand(b.shape, generator=g))
    model.eval()
    return model


def nemo_encoder_names(state):
    out = {}
    for k, v in state.items():
        if k.endswith("num_batches_tracked"):
            continue
        if k.startswith("subsampling.layers."):
            name = "encoder.pre_encode.conv." + k[len("subsampling.layers."):]
        elif k.startswith("subsampling.linear."):
            name = "encoder.pre_encode.out." + k[len("subsampling.linear."):]
        else:
            name = "encoder." + k
            for a, b in HF_TO_NEMO.items():
                name = name.replace("." + a, "." + b)
        out[name] = v.clone()
    return out


def decoder_weights(seed):
    g = torch.Generator().manual_seed(seed)
    w = {"encoder_decoder_proj.weight": seeded((DEC_D, ENC_D), g, "matrix"),
         "encoder_decoder_proj.bias": seeded((DEC_D,), g, "bias"),
         nemo_canary.EMBED: torch.randn((len(PIECES), DEC_D), generator=g),
         "transf_decoder._embedding.position_embedding.pos_enc": 0.5 * torch.randn((POSITIONS, DEC_D), generator=g),
         "transf_decoder._embedding.layer_norm.weight": seeded((DEC_D,), g, "norm"),
         "transf_decoder._embedding.layer_norm.bias": seeded((DEC_D,), g, "bias"),
         "transf_decoder._decoder.final_layer_norm.weight": seeded((DEC_D,), g, "norm"),
         "transf_decoder._decoder.final_layer_norm.bias": seeded((DEC_D,), g, "bias"),
         "log_softmax.mlp.layer0.weight": seeded((len(PIECES), DEC_D), g, "matrix"),
         "log_softmax.mlp.layer0.bias": seeded((len(PIECES),), g, "bias")}
    for l in range(DEC_LAYERS):
        x = f"{nemo_canary.DECODER_PREFIX}{l}."
        for n in ("layer_norm_1", "layer_norm_2", "layer_norm_3"):
            w[x + n + ".weight"] = seeded((DEC_D,), g, "norm")
            w[x + n + ".bias"] = seeded((DEC_D,), g, "bias")
        for sub in ("first_sub_layer", "second_sub_layer"):
            for p in ("query_net", "key_net", "value_net", "out_projection"):
                w[f"{x}{sub}.{p}.weight"] = seeded((DEC_D, DEC_D), g, "matrix")
                w[f"{x}{sub}.{p}.bias"] = seeded((DEC_D,), g, "bias")
        w[x + "third_sub_layer.dense_in.weight"] = seeded((DEC_FF, DEC_D), g, "matrix")
        w[x + "third_sub_layer.dense_in.bias"] = seeded((DEC_FF,), g, "bias")
        w[x + "third_sub_layer.dense_out.weight"] = seeded((DEC_D, DEC_FF), g, "matrix")
        w[x + "third_sub_layer.dense_out.bias"] = seeded((DEC_D,), g, "bias")
    return w


def attention(x, mem, w, prefix, causal):
    """Multi-head attention of x over mem with torch's own operator, scale 1 / sqrt(head width)."""
    def lin(t, name):
        return F.linear(t, w[prefix + name + ".weight"], w[prefix + name + ".bias"])

    n, t, hd = x.shape[0], mem.shape[0], DEC_D // DEC_HEADS
    q = lin(x, "query_net").view(n, DEC_HEADS, hd).transpose(0, 1)
    k = lin(mem, "key_net").view(t, DEC_HEADS, hd).transpose(0, 1)
    v = lin(mem, "value_net").view(t, DEC_HEADS, hd).transpose(0, 1)
    o = F.scaled_dot_product_attention(q, k, v, is_causal=causal)
    return lin(o.transpose(0, 1).reshape(n, DEC_D), "out_projection")


def decoder_logits(w, enc, tokens):
    """Raw logits of every position: learned positions added to the token rows and normalised, pre-norm
    self attention (causal), cross attention and ReLU feed-forward, final norm and the head."""
    ids = torch.tensor(tokens)
    x = w[nemo_canary.EMBED][ids] + w["transf_decoder._embedding.position_embedding.pos_enc"][:len(tokens)]
    x = F.layer_norm(x, (DEC_D,), w["transf_decoder._embedding.layer_norm.weight"],
                     w["transf_decoder._embedding.layer_norm.bias"], 1e-5)
    for l in range(DEC_LAYERS):
        p = f"{nemo_canary.DECODER_PREFIX}{l}."

        def ln(t, n):
            return F.layer_norm(t, (DEC_D,), w[p + n + ".weight"], w[p + n + ".bias"], 1e-5)

        h = ln(x, "layer_norm_1")
        x = x + attention(h, h, w, p + "first_sub_layer.", True)
        x = x + attention(ln(x, "layer_norm_2"), enc, w, p + "second_sub_layer.", False)
        h = F.relu(F.linear(ln(x, "layer_norm_3"), w[p + "third_sub_layer.dense_in.weight"],
                            w[p + "third_sub_layer.dense_in.bias"]))
        x = x + F.linear(h, w[p + "third_sub_layer.dense_out.weight"], w[p + "third_sub_layer.dense_out.bias"])
    x = F.layer_norm(x, (DEC_D,), w["transf_decoder._decoder.final_layer_norm.weight"],
                     w["transf_decoder._decoder.final_layer_norm.bias"], 1e-5)
    return F.linear(x, w["log_softmax.mlp.layer0.weight"], w["log_softmax.mlp.layer0.bias"])


def clip():
    rng = np.random.default_rng(7)
    t = np.arange(16000) / 16000.0
    return (0.3 * np.sin(2 * np.pi * 220 * t) + 0.05 * rng.standard_normal(16000)).astype(np.float32)


def save_f32(path, a):
    np.ascontiguousarray(a, dtype=np.float32).tofile(path)


def main(out):
    os.makedirs(out, exist_ok=True)
    torch.manual_seed(0)
    audio = clip()
    save_f32(os.path.join(out, "audio.f32"), audio)
    inputs = ParakeetFeatureExtractor(feature_size=128)(audio, sampling_rate=16000, return_tensors="pt")
    feats, mask = inputs["input_features"], inputs["attention_mask"]
    n_valid = int(mask.sum())
    save_f32(os.path.join(out, "features.f32"), feats[0, :n_valid].numpy().T)

    enc_model = encoder(3)
    w = nemo_encoder_names(enc_model.state_dict())
    w.update(decoder_weights(16))
    ckpt = os.path.join(out, "checkpoint")
    os.makedirs(ckpt, exist_ok=True)
    torch.save(w, os.path.join(ckpt, "model_weights.ckpt"))
    with open(os.path.join(ckpt, "model_config.yaml"), "w", encoding="utf-8") as f:
        f.write(CONFIG)
    with open(os.path.join(ckpt, "tokenizer.model"), "wb") as f:
        f.write(sentencepiece_model(PIECES))
    nemo_canary.convert([ckpt], os.path.join(out, "model.gguf"))

    with torch.no_grad():
        hidden = enc_model(input_features=feats, attention_mask=mask).last_hidden_state[0]
        enc = F.linear(hidden, w["encoder_decoder_proj.weight"], w["encoder_decoder_proj.bias"])
        save_f32(os.path.join(out, "encoder.f32"), enc.numpy())
        greedy = []
        while len(greedy) < MAX_TOKENS:
            token = int(decoder_logits(w, enc, PROMPT + greedy)[-1].argmax())
            if token == EOS:
                break
            greedy.append(token)
        forced = PROMPT + greedy
        save_f32(os.path.join(out, "logits.f32"), decoder_logits(w, enc, forced).numpy())
    with open(os.path.join(out, "tokens.txt"), "w") as f:
        for label, values in (("prompt", PROMPT), ("forced", forced), ("greedy", greedy)):
            f.write(label + " " + " ".join(str(v) for v in values) + "\n")
    print("frames", n_valid, "encoder frames", enc.shape[0], "greedy", greedy)


if __name__ == "__main__":
    main(sys.argv[1])
