"""The seeded cohere_v2 checkpoint of the converter's test: the compact geometry of the test fixture
(2 conformer blocks of width 16 over 16 mel bins, 2 decoder layers of width 16 with 4 query and 2
key/value heads, the CTC and word-boundary heads) with numpy-seeded weights, a hand-made vocabulary
and an empty character map, in the layout tools/convert cohere_v2 reads.

    python3 tools/reference/cohere_v2/make_checkpoint.py OUT_DIR

Writes OUT_DIR/config.json and OUT_DIR/model.safetensors (tensors in torch order, model-file names).
"""
import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "converters"))
import cohere_v2  # noqa: E402

MARK = "\u2581"
PIECES = ["<unk>", "<|endoftext|>", "<|startofcontext|>", "<|startoftranscript|>", "<pad>", "<|auto|>", "<|en|>",
          "<|de|>", "<|ja|>", "<|clean|>", "<|verbatim|>", MARK] + [chr(c) for c in range(97, 123)]
PIECES += [MARK + "hello", MARK + "world", "xy"]
D, F, M, C, DD, H, G, DH, FD, HB, L = 16, 32, 16, 4, 16, 4, 2, 4, 32, 8, 27

HPARAMS = {
    "encoder.n_layers": 2, "encoder.d_model": D, "encoder.n_heads": 2, "encoder.head_dim": 8, "encoder.d_ff": F,
    "encoder.mlp_bias": True, "encoder.ffn_residual_scale": 0.5, "encoder.rms_norm_eps": 1e-5,
    "encoder.attention_output_bias": True, "encoder.rope_theta": 10000.0, "encoder.max_position_embeddings": 5000,
    "encoder.conv_kernel": 5, "encoder.conv_bias": True, "encoder.conv_bn_eps": 1e-5,
    "encoder.subsampling_factor": 8, "encoder.subsampling_channels": C, "encoder.subsampling_kernel": 3,
    "encoder.subsampling_stride": 2, "encoder.num_mel_bins": M, "encoder.ffn_act": "swiglu_silu",
    "encoder.norm": "rms_norm", "encoder.rope_style": "neox", "encoder.conv_act": "silu",
    "encoder.subsampling_act": "silu", "encoder.attention_bias": False, "encoder.qk_norm": True,
    "decoder.n_layers": 2, "decoder.d_model": DD, "decoder.n_heads": H, "decoder.n_kv_heads": G,
    "decoder.head_dim": DH, "decoder.d_ff": FD, "decoder.rms_norm_eps": 1e-5, "decoder.rope_theta": 10000.0,
    "decoder.max_position_embeddings": 1024, "decoder.vocab_size": len(PIECES), "decoder.cross_n_heads": H,
    "decoder.encoder_d_model": D, "decoder.mlp_bias": False, "decoder.attention_bias": False,
    "decoder.tied_head": True, "decoder.rope_style": "neox", "decoder_start_token_id": 3,
    "generation.max_length": 64, "prompt.prefix_token_ids": [2, 3], "prompt.languages": ["en", "de", "ja"],
    "prompt.language_token_ids": [6, 7, 8], "prompt.auto_language_token_id": 5,
    "prompt.transcript_styles": ["verbatim", "clean"], "prompt.transcript_style_token_ids": [10, 9],
    "prompt.default_transcript_style": "clean", "no_space_languages": ["ja", "zh"],
    "chunk.max_audio_clip_s": 35.0, "chunk.overlap_s": 5.0, "chunk.energy_window_samples": 1600,
    "ts.ctc.layer": 0, "ts.ctc.n_classes": L, "ts.boundary.layer": 1, "ts.boundary.hidden_size": HB,
    "ts.boundary.kernel_size": 3, "ts.boundary.dilations": [1, 2], "ts.boundary.mel_proj_kernel": 3,
    "ts.boundary.group_norm_eps": 1e-5, "ts.subsampling_factor": 8, "ts.window_frames": 40,
    "ts.min_duration_frames": 1, "ts.penalty": 0.1, "ts.boundary.group_norm_groups": 1,
    "ts.boundary.act": "gelu_erf", "ctc.blank_id": L - 1,
}
FRONTEND = {"type": "mel", "window": "hann", "num_mels": M, "sample_rate": 16000, "n_fft": 512, "win_length": 400,
            "hop_length": 160, "normalize": "per_feature", "dither": 0.0, "pre_emphasis": 0.97, "f_min": 0.0,
            "f_max": 8000.0, "pad_mode": "constant"}


def shapes():
    """torch-order shape of every tensor."""
    mf = M
    for _ in range(3):
        mf = (mf - 1) // 2 + 1
    s = {"frontend.mel_filterbank": (M, 257), "frontend.window": (400,),
         "enc.pre_encode.conv.0.weight": (C, 1, 3, 3), "enc.pre_encode.conv.0.bias": (C,),
         "enc.pre_encode.out.weight": (D, mf * C), "enc.pre_encode.out.bias": (D,),
         "enc.final_norm.weight": (D,), "enc_dec_proj.weight": (DD, D), "dec.embed.token.weight": (len(PIECES), DD),
         "dec.final_norm.weight": (DD,), "ts.ctc.weight": (L, D), "ts.ctc.bias": (L,),
         "ts.boundary.enc_proj.weight": (HB, D), "ts.boundary.enc_proj.bias": (HB,),
         "ts.boundary.subframe_emb": (8, HB), "ts.boundary.mel_proj.weight": (HB, M, 3),
         "ts.boundary.mel_proj.bias": (HB,), "ts.boundary.classifier.weight": (2, HB),
         "ts.boundary.classifier.bias": (2,)}
    for j in (2, 5):
        s[f"enc.pre_encode.conv.{j}.weight"], s[f"enc.pre_encode.conv.{j}.bias"] = (C, 1, 3, 3), (C,)
        s[f"enc.pre_encode.conv.{j + 1}.weight"], s[f"enc.pre_encode.conv.{j + 1}.bias"] = (C, C, 1, 1), (C,)
    for b in range(2):
        x = f"enc.blocks.{b}."
        for ff in ("ff1", "ff2"):
            s.update({x + ff + ".gate_proj.weight": (F, D), x + ff + ".gate_proj.bias": (F,),
                      x + ff + ".up_proj.weight": (F, D), x + ff + ".up_proj.bias": (F,),
                      x + ff + ".down_proj.weight": (D, F), x + ff + ".down_proj.bias": (D,)})
        for n in ("norm_ff1", "norm_attn", "norm_conv", "norm_ff2"):
            s[x + n + ".weight"] = (D,)
        for p in ("q", "k", "v", "out"):
            s[x + f"attn.linear_{p}.weight"] = (D, D)
        s.update({x + "attn.linear_out.bias": (D,), x + "attn.q_norm.weight": (8,), x + "attn.k_norm.weight": (8,),
                  x + "conv.pointwise1.weight": (2 * D, D), x + "conv.pointwise1.bias": (2 * D,),
                  x + "conv.depthwise.weight": (D, 1, 5), x + "conv.depthwise.bias": (D,),
                  x + "conv.pointwise2.weight": (D, D), x + "conv.pointwise2.bias": (D,)})
        for n in ("weight", "bias", "running_mean", "running_var"):
            s[x + "conv.bn." + n] = (D,)
        y = f"dec.blocks.{b}."
        for n in ("norm_self", "norm_cross", "norm_ff"):
            s[y + n + ".weight"] = (DD,)
        s.update({y + "self_attn.q.weight": (H * DH, DD), y + "self_attn.k.weight": (G * DH, DD),
                  y + "self_attn.v.weight": (G * DH, DD), y + "self_attn.out.weight": (DD, H * DH)})
        for p in ("q", "k", "v"):
            s[y + f"cross_attn.{p}.weight"] = (H * DH, DD)
        s[y + "cross_attn.out.weight"] = (DD, H * DH)
        for a in ("self_attn", "cross_attn"):
            s[y + a + ".q_norm.weight"], s[y + a + ".k_norm.weight"] = (DH,), (DH,)
        s.update({y + "ffn.gate_proj.weight": (FD, DD), y + "ffn.up_proj.weight": (FD, DD),
                  y + "ffn.down_proj.weight": (DD, FD)})
    for b in range(2):
        x = f"ts.boundary.blocks.{b}."
        s.update({x + "norm.weight": (HB,), x + "norm.bias": (HB,), x + "conv.weight": (HB, HB, 3),
                  x + "conv.bias": (HB,), x + "pw.weight": (HB, HB), x + "pw.bias": (HB,)})
    return s


def values(rng, name, shape):
    if name == "frontend.mel_filterbank":
        return rng.uniform(0.0, 0.02, shape)
    if name == "frontend.window":
        return 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 399)
    if name.endswith("running_var"):
        return rng.uniform(0.5, 1.5, shape)
    if "norm" in name and name.endswith("weight") or name.endswith("bn.weight"):
        return 1.0 + 0.1 * rng.uniform(-1, 1, shape)
    fan_in = int(np.prod(shape[1:])) if len(shape) > 1 else 10
    return rng.uniform(-1, 1, shape) * np.sqrt(3.0 / fan_in)


def write_safetensors(path, tensors):
    header, offset, body = {}, 0, bytearray()
    for name in sorted(tensors):
        data = np.ascontiguousarray(tensors[name], dtype="<f4").tobytes()
        header[name] = {"dtype": "F32", "shape": list(tensors[name].shape), "data_offsets": [offset, offset + len(data)]}
        body += data
        offset += len(data)
    head = json.dumps(header, separators=(",", ":")).encode()
    head += b" " * ((8 - len(head) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(head)) + head + bytes(body))


def main(out):
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(11)
    sh = shapes()
    assert set(sh) == set(cohere_v2._tensor_names(HPARAMS)), "shape table and converter disagree"
    tensors = {n: values(rng, n, sh[n]).astype(np.float32) for n in sorted(sh)}
    write_safetensors(os.path.join(out, "model.safetensors"), tensors)
    types = [2] + [3] * 10 + [1] * (len(PIECES) - 11)
    labels = [-1] * 12 + list(range(26)) + [-2] * (len(PIECES) - 38)
    cfg = {"model_type": "cohere_v2", "variant": "cohere-v2-seeded", "languages": ["en", "de", "ja"],
           "hparams": HPARAMS, "frontend": FRONTEND,
           "tokenizer": {"tokens": PIECES, "token_type": types, "merges": ["x y"], "token_to_label": labels,
                         "eos_token_id": 1, "bos_token_id": 2, "padding_token_id": 4, "unknown_token_id": 0,
                         "precompiled_charsmap": [4, 0, 0, 0, 0, 0, 0, 0]}}
    with open(os.path.join(out, "config.json"), "w", encoding="utf-8") as f:
        json.dump(cfg, f, indent=1, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1])
