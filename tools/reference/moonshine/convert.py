"""Converts a directory saved by transformers' MoonshineForConditionalGeneration (config.json,
model.safetensors, optionally tokenizer.json) into a moonshine GGUF model file.

    tools/reference/convert moonshine HF_DIR OUT.gguf [--f16]
"""
import json
import os
import sys

import numpy as np
from safetensors.numpy import load_file

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from gguf_writer import F16, F32, GgufWriter  # noqa: E402

MARK = "\u2581"

ENCODER_BLOCK = {
    "input_layernorm.weight": "norm_attn.weight", "post_attention_layernorm.weight": "norm_ffn.weight",
    "self_attn.q_proj.weight": "attn.q.weight", "self_attn.k_proj.weight": "attn.k.weight",
    "self_attn.v_proj.weight": "attn.v.weight", "self_attn.o_proj.weight": "attn.out.weight",
    "mlp.fc1.weight": "ffn.fc1.weight", "mlp.fc1.bias": "ffn.fc1.bias",
    "mlp.fc2.weight": "ffn.fc2.weight", "mlp.fc2.bias": "ffn.fc2.bias",
}
DECODER_BLOCK = {
    "input_layernorm.weight": "norm_self.weight", "post_attention_layernorm.weight": "norm_cross.weight",
    "final_layernorm.weight": "norm_ffn.weight",
    "self_attn.q_proj.weight": "self_attn.q.weight", "self_attn.k_proj.weight": "self_attn.k.weight",
    "self_attn.v_proj.weight": "self_attn.v.weight", "self_attn.o_proj.weight": "self_attn.out.weight",
    "encoder_attn.q_proj.weight": "cross_attn.q.weight", "encoder_attn.k_proj.weight": "cross_attn.k.weight",
    "encoder_attn.v_proj.weight": "cross_attn.v.weight", "encoder_attn.o_proj.weight": "cross_attn.out.weight",
    "mlp.fc1.weight": "ffn.fc1.weight", "mlp.fc1.bias": "ffn.fc1.bias",
    "mlp.fc2.weight": "ffn.fc2.weight", "mlp.fc2.bias": "ffn.fc2.bias",
}
STEM = {
    "conv1.weight": "enc.conv.0.weight", "conv2.weight": "enc.conv.1.weight", "conv2.bias": "enc.conv.1.bias",
    "conv3.weight": "enc.conv.2.weight", "conv3.bias": "enc.conv.2.bias",
    "groupnorm.weight": "enc.conv.norm.weight", "groupnorm.bias": "enc.conv.norm.bias",
    "layer_norm.weight": "enc.final_norm.weight",
}


def pieces_of(hf_dir, vocab_size):
    path = os.path.join(hf_dir, "tokenizer.json")
    pieces = ["<unk>", "<s>", "</s>"] + [MARK + "t%d" % i for i in range(3, vocab_size)]
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            tok = json.load(f)
        vocab = tok["model"]["vocab"]
        items = vocab.items() if isinstance(vocab, dict) else [(p[0], i) for i, p in enumerate(vocab)]
        for piece, i in list(items) + [(t["content"], t["id"]) for t in tok.get("added_tokens", [])]:
            if 0 <= i < vocab_size:
                pieces[i] = piece
    return pieces


def rope_of(cfg):
    rope = cfg.get("rope_parameters") or {}
    factor = rope.get("partial_rotary_factor", cfg.get("partial_rotary_factor", 0.9))
    theta = rope.get("rope_theta", cfg.get("rope_theta", 10000.0))
    return float(factor), float(theta)


def convert(hf_dir, out, f16=False):
    with open(os.path.join(hf_dir, "config.json")) as f:
        cfg = json.load(f)
    if cfg["model_type"] != "moonshine":
        raise SystemExit("convert: not a moonshine checkpoint (model_type %s)" % cfg["model_type"])
    w = load_file(os.path.join(hf_dir, "model.safetensors"))
    D, F, V = cfg["hidden_size"], cfg["intermediate_size"], cfg["vocab_size"]
    factor, theta = rope_of(cfg)
    g = GgufWriter()
    g.string("general.architecture", "moonshine")
    g.string("stt.variant", "hf-moonshine")
    g.strings("general.languages", ["en"])
    p = "stt.moonshine."
    for side in ("encoder", "decoder"):
        heads = cfg[side + "_num_attention_heads"]
        g.u32(p + side + ".n_layers", cfg[side + "_num_hidden_layers"])
        g.u32(p + side + ".d_model", D)
        g.u32(p + side + ".n_heads", heads)
        g.u32(p + side + ".n_kv_heads", cfg.get(side + "_num_key_value_heads") or heads)
        g.u32(p + side + ".ffn_dim", F)
        g.string(p + side + ".activation", cfg[side + "_hidden_act"])
    g.u32(p + "decoder.max_position_embeddings", cfg["max_position_embeddings"])
    g.u32(p + "decoder.vocab_size", V)
    g.boolean(p + "decoder.tie_word_embeddings", cfg.get("tie_word_embeddings", True))
    eos = cfg["eos_token_id"]
    g.u32(p + "bos_token_id", cfg["bos_token_id"])
    g.u32(p + "eos_token_id", eos)
    g.u32(p + "pad_token_id", cfg.get("pad_token_id") if cfg.get("pad_token_id") is not None else eos)
    g.u32(p + "decoder_start_token_id", cfg["decoder_start_token_id"])
    g.f32(p + "partial_rotary_factor", factor)
    g.f32(p + "rope_theta", theta)
    g.boolean(p + "attention_bias", cfg.get("attention_bias", False))
    if cfg.get("pad_head_dim_to_multiple_of"):
        g.u32(p + "pad_head_dim_to_multiple_of", cfg["pad_head_dim_to_multiple_of"])
    # The stem geometry is fixed in the reference class.
    g.i32s(p + "conv_stem.channels", [D, 2 * D, D])
    g.i32s(p + "conv_stem.kernel_sizes", [127, 7, 3])
    g.i32s(p + "conv_stem.strides", [64, 3, 2])
    g.u32(p + "conv_stem.groupnorm_num_groups", 1)
    g.f32(p + "conv_stem.groupnorm_eps", 1e-5)
    g.string("stt.frontend.type", "raw")
    g.u32("stt.frontend.sample_rate", 16000)

    pieces = pieces_of(hf_dir, V)
    g.string("tokenizer.ggml.model", "bpe")
    g.strings("tokenizer.ggml.tokens", pieces)
    g.f32s("tokenizer.ggml.scores", [-float(i) for i in range(V)])
    types = [1] * V
    types[0] = 2
    for i in (cfg["bos_token_id"], eos):
        types[i] = 3
    g.i32s("tokenizer.ggml.token_type", types)
    g.u32("tokenizer.ggml.unknown_token_id", 0)

    def matrix(name, a):
        g.tensor(name, a, F16 if f16 and a.ndim == 2 else F32)

    for src, dst in STEM.items():
        g.tensor(dst, w["model.encoder." + src])
    for i in range(cfg["encoder_num_hidden_layers"]):
        for src, dst in ENCODER_BLOCK.items():
            matrix("enc.blocks.%d.%s" % (i, dst), w["model.encoder.layers.%d.%s" % (i, src)])
    matrix("dec.token_embd.weight", w["model.decoder.embed_tokens.weight"])
    g.tensor("dec.final_norm.weight", w["model.decoder.norm.weight"])
    for i in range(cfg["decoder_num_hidden_layers"]):
        for src, dst in DECODER_BLOCK.items():
            matrix("dec.blocks.%d.%s" % (i, dst), w["model.decoder.layers.%d.%s" % (i, src)])
    g.write(out)


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 2:
        raise SystemExit(__doc__)
    convert(args[0], args[1], f16="--f16" in sys.argv)
