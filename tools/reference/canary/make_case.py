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

import torch
import torch.nn.functional as F
from transformers import ParakeetEncoder, ParakeetEncoderConfig, ParakeetFeatureExtractor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "converters"))
import nemo_canary  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from encdec_case import clip, greedy, save_f32, write_tokens  # noqa: E402
from seeded_case import CONFORMER_RULES, reseed  # noqa: E402

MARK = "\u2581"
SPECIAL = ["<|endoftext|>", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|de|>",
           "<|pnc|>", "<|nopnc|>", "<|itn|>", "<|noitn|>", "<|notimestamp|>", "<|timestamp|>", "<|nodiarize|>",
           "<|diarize|>", "<|transcribe|>", "<|translate|>", "<pad>"]
PIECES = ["<unk>"] + SPECIAL + [MARK] + [chr(c) for c in range(ord("a"), ord("z") + 1)] + [MARK + "hello",
                                                                                          MARK + "world", MARK + "the"]
EOS = 1
MAX_TOKENS = 12
# The tiny geometry of the reference case; tools/reference/benchmark/families/canary.py builds the same
# layout at the 180M-class one.
TINY = dict(enc_d=16, enc_layers=2, enc_heads=2, enc_ff=32, kernel=5, channels=4, dec_d=24, dec_heads=2, dec_ff=48,
            dec_layers=2, positions=64, vocab=len(PIECES))
# "\u2581", startofcontext, startoftranscript, emo:undefined, en, en, pnc, noitn, notimestamp, nodiarize.
PROMPT = [PIECES.index(p) for p in [MARK, "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>",
                                    "<|en|>", "<|en|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"]]
HF_TO_NEMO = {"q_proj": "linear_q", "k_proj": "linear_k", "v_proj": "linear_v", "o_proj": "linear_out",
              "relative_k_proj": "linear_pos", "bias_u": "pos_bias_u", "bias_v": "pos_bias_v", "conv.norm": "conv.batch_norm"}

CONFIG = """\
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
  n_layers: {enc_layers}
  d_model: {enc_d}
  subsampling_factor: 8
  pos_emb_max_len: 5000
  xscaling: true
transf_decoder:
  config_dict:
    num_layers: {dec_layers}
    hidden_size: {dec_d}
    inner_size: {dec_ff}
    num_attention_heads: {dec_heads}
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


def encoder(seed, geo):
    cfg = ParakeetEncoderConfig(hidden_size=geo["enc_d"], num_hidden_layers=geo["enc_layers"],
                                num_attention_heads=geo["enc_heads"], intermediate_size=geo["enc_ff"],
                                conv_kernel_size=geo["kernel"], subsampling_conv_channels=geo["channels"],
                                num_mel_bins=128, scale_input=True,
                                dropout=0.0, attention_dropout=0.0, activation_dropout=0.0, layerdrop=0.0)
    model = ParakeetEncoder(cfg)
    reseed(model, seed, CONFORMER_RULES)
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


def decoder_weights(seed, geo):
    g = torch.Generator().manual_seed(seed)
    DEC_D, ENC_D, V = geo["dec_d"], geo["enc_d"], geo["vocab"]
    DEC_FF = geo["dec_ff"]
    w = {"encoder_decoder_proj.weight": seeded((DEC_D, ENC_D), g, "matrix"),
         "encoder_decoder_proj.bias": seeded((DEC_D,), g, "bias"),
         nemo_canary.EMBED: torch.randn((V, DEC_D), generator=g),
         "transf_decoder._embedding.position_embedding.pos_enc": 0.5 * torch.randn((geo["positions"], DEC_D),
                                                                                    generator=g),
         "transf_decoder._embedding.layer_norm.weight": seeded((DEC_D,), g, "norm"),
         "transf_decoder._embedding.layer_norm.bias": seeded((DEC_D,), g, "bias"),
         "transf_decoder._decoder.final_layer_norm.weight": seeded((DEC_D,), g, "norm"),
         "transf_decoder._decoder.final_layer_norm.bias": seeded((DEC_D,), g, "bias"),
         "log_softmax.mlp.layer0.weight": seeded((V, DEC_D), g, "matrix"),
         "log_softmax.mlp.layer0.bias": seeded((V,), g, "bias")}
    for l in range(geo["dec_layers"]):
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


def heads_of(w, prefix, name, t, heads):
    """The projection `name` of t as (heads, rows, head width)."""
    y = F.linear(t, w[prefix + name + ".weight"], w[prefix + name + ".bias"])
    return y.view(t.shape[0], heads, -1).transpose(0, 1)


def attend(w, prefix, q, k, v, causal):
    """torch's attention (scale 1 / sqrt(head width)) and the output projection."""
    o = F.scaled_dot_product_attention(q, k, v, is_causal=causal)
    o = o.transpose(0, 1).reshape(q.shape[1], -1)
    return F.linear(o, w[prefix + "out_projection.weight"], w[prefix + "out_projection.bias"])


def attention(x, mem, w, prefix, causal, heads):
    """Multi-head attention of x over mem."""
    q, k, v = (heads_of(w, prefix, n, t, heads) for n, t in (("query_net", x), ("key_net", mem), ("value_net", mem)))
    return attend(w, prefix, q, k, v, causal)


def embed(w, tokens, first, width):
    """Token rows plus the learned position rows from `first`, normalised."""
    x = w[nemo_canary.EMBED][torch.tensor(tokens)]
    x = x + w["transf_decoder._embedding.position_embedding.pos_enc"][first:first + len(tokens)]
    return F.layer_norm(x, (width,), w["transf_decoder._embedding.layer_norm.weight"],
                        w["transf_decoder._embedding.layer_norm.bias"], 1e-5)


def head(w, x, width):
    x = F.layer_norm(x, (width,), w["transf_decoder._decoder.final_layer_norm.weight"],
                     w["transf_decoder._decoder.final_layer_norm.bias"], 1e-5)
    return F.linear(x, w["log_softmax.mlp.layer0.weight"], w["log_softmax.mlp.layer0.bias"])


def feed_forward(w, p, x, width):
    h = F.layer_norm(x, (width,), w[p + "layer_norm_3.weight"], w[p + "layer_norm_3.bias"], 1e-5)
    h = F.relu(F.linear(h, w[p + "third_sub_layer.dense_in.weight"], w[p + "third_sub_layer.dense_in.bias"]))
    return x + F.linear(h, w[p + "third_sub_layer.dense_out.weight"], w[p + "third_sub_layer.dense_out.bias"])


def decoder_logits(w, enc, tokens, geo=TINY):
    """Raw logits of every position: learned positions added to the token rows and normalised, pre-norm
    self attention (causal), cross attention and ReLU feed-forward, final norm and the head."""
    D, H = geo["dec_d"], geo["dec_heads"]
    x = embed(w, tokens, 0, D)
    for l in range(geo["dec_layers"]):
        p = f"{nemo_canary.DECODER_PREFIX}{l}."

        def ln(t, n):
            return F.layer_norm(t, (D,), w[p + n + ".weight"], w[p + n + ".bias"], 1e-5)

        h = ln(x, "layer_norm_1")
        x = x + attention(h, h, w, p + "first_sub_layer.", True, H)
        x = x + attention(ln(x, "layer_norm_2"), enc, w, p + "second_sub_layer.", False, H)
        x = feed_forward(w, p, x, D)
    return head(w, x, D)


def greedy_cached(w, enc, prompt, n_tokens, geo):
    """n_tokens greedy tokens after the prompt with per-layer key/value caches (the decoder of
    decoder_logits, one new row a step); the end token does not stop it."""
    D, H = geo["dec_d"], geo["dec_heads"]
    layers = []
    for l in range(geo["dec_layers"]):
        p = f"{nemo_canary.DECODER_PREFIX}{l}."
        ck, cv = (heads_of(w, p + "second_sub_layer.", n, enc, H) for n in ("key_net", "value_net"))
        layers.append({"p": p, "ck": ck, "cv": cv, "k": None, "v": None})
    out, tokens, pos = [], list(prompt), 0
    while len(out) < n_tokens:
        x = embed(w, tokens, pos, D)
        for c in layers:
            p = c["p"]
            h = F.layer_norm(x, (D,), w[p + "layer_norm_1.weight"], w[p + "layer_norm_1.bias"], 1e-5)
            q, k, v = (heads_of(w, p + "first_sub_layer.", n, h, H) for n in ("query_net", "key_net", "value_net"))
            c["k"] = k if c["k"] is None else torch.cat([c["k"], k], 1)
            c["v"] = v if c["v"] is None else torch.cat([c["v"], v], 1)
            x = x + attend(w, p + "first_sub_layer.", q, c["k"], c["v"], len(tokens) > 1)
            h = F.layer_norm(x, (D,), w[p + "layer_norm_2.weight"], w[p + "layer_norm_2.bias"], 1e-5)
            x = x + attend(w, p + "second_sub_layer.", heads_of(w, p + "second_sub_layer.", "query_net", h, H),
                           c["ck"], c["cv"], False)
            x = feed_forward(w, p, x, D)
        pos += len(tokens)
        tokens = [int(head(w, x[-1:], D)[0].argmax())]
        out.append(tokens[0])
    return out


def write_checkpoint(out, w, geo, pieces):
    os.makedirs(out, exist_ok=True)
    torch.save(w, os.path.join(out, "model_weights.ckpt"))
    with open(os.path.join(out, "model_config.yaml"), "w", encoding="utf-8") as f:
        f.write(CONFIG.format(**geo))
    with open(os.path.join(out, "tokenizer.model"), "wb") as f:
        f.write(sentencepiece_model(pieces))


def main(out):
    os.makedirs(out, exist_ok=True)
    torch.manual_seed(0)
    audio = clip()
    save_f32(os.path.join(out, "audio.f32"), audio)
    inputs = ParakeetFeatureExtractor(feature_size=128)(audio, sampling_rate=16000, return_tensors="pt")
    feats, mask = inputs["input_features"], inputs["attention_mask"]
    n_valid = int(mask.sum())
    save_f32(os.path.join(out, "features.f32"), feats[0, :n_valid].numpy().T)

    enc_model = encoder(3, TINY)
    w = nemo_encoder_names(enc_model.state_dict())
    w.update(decoder_weights(16, TINY))
    ckpt = os.path.join(out, "checkpoint")
    write_checkpoint(ckpt, w, TINY, PIECES)
    nemo_canary.convert([ckpt], os.path.join(out, "model.gguf"))

    with torch.no_grad():
        hidden = enc_model(input_features=feats, attention_mask=mask).last_hidden_state[0]
        enc = F.linear(hidden, w["encoder_decoder_proj.weight"], w["encoder_decoder_proj.bias"])
        save_f32(os.path.join(out, "encoder.f32"), enc.numpy())
        tokens = greedy(lambda seq: decoder_logits(w, enc, seq)[-1], PROMPT, EOS, MAX_TOKENS)
        forced = PROMPT + tokens
        save_f32(os.path.join(out, "logits.f32"), decoder_logits(w, enc, forced).numpy())
    write_tokens(out, PROMPT, forced, tokens)
    print("frames", n_valid, "encoder frames", enc.shape[0], "greedy", tokens)


if __name__ == "__main__":
    main(sys.argv[1])
