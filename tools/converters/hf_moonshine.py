"""Moonshine from a directory saved by transformers' MoonshineForConditionalGeneration (config.json,
model.safetensors, optionally tokenizer.json)."""

import json
import os

import numpy as np

import gguf_writer as gw
import hf_checkpoint
import moonshine_gguf
import safetensors_reader
from errors import SourceError

ENCODER_BLOCK = {
    "norm_attn.weight": "input_layernorm.weight", "norm_ffn.weight": "post_attention_layernorm.weight",
    "attn.q.weight": "self_attn.q_proj.weight", "attn.k.weight": "self_attn.k_proj.weight",
    "attn.v.weight": "self_attn.v_proj.weight", "attn.out.weight": "self_attn.o_proj.weight",
    "ffn.fc1.weight": "mlp.fc1.weight", "ffn.fc1.bias": "mlp.fc1.bias",
    "ffn.fc2.weight": "mlp.fc2.weight", "ffn.fc2.bias": "mlp.fc2.bias",
}
DECODER_BLOCK = {
    "norm_self.weight": "input_layernorm.weight", "norm_cross.weight": "post_attention_layernorm.weight",
    "norm_ffn.weight": "final_layernorm.weight",
    "self_attn.q.weight": "self_attn.q_proj.weight", "self_attn.k.weight": "self_attn.k_proj.weight",
    "self_attn.v.weight": "self_attn.v_proj.weight", "self_attn.out.weight": "self_attn.o_proj.weight",
    "cross_attn.q.weight": "encoder_attn.q_proj.weight", "cross_attn.k.weight": "encoder_attn.k_proj.weight",
    "cross_attn.v.weight": "encoder_attn.v_proj.weight", "cross_attn.out.weight": "encoder_attn.o_proj.weight",
    "ffn.fc1.weight": "mlp.fc1.weight", "ffn.fc1.bias": "mlp.fc1.bias",
    "ffn.fc2.weight": "mlp.fc2.weight", "ffn.fc2.bias": "mlp.fc2.bias",
}
STEM = {
    "enc.conv.0.weight": "conv1.weight", "enc.conv.1.weight": "conv2.weight", "enc.conv.1.bias": "conv2.bias",
    "enc.conv.2.weight": "conv3.weight", "enc.conv.2.bias": "conv3.bias",
    "enc.conv.norm.weight": "groupnorm.weight", "enc.conv.norm.bias": "groupnorm.bias",
    "enc.final_norm.weight": "layer_norm.weight",
}


def pieces_of(hf_dir, vocab_size):
    path = os.path.join(hf_dir, "tokenizer.json")
    pieces = ["<unk>", "<s>", "</s>"] + [moonshine_gguf.MARK + "t%d" % i for i in range(3, vocab_size)]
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


def convert(sources, out_path, matrix_type=gw.F32, variant=None):
    hf_dir = hf_checkpoint.directory(sources, "moonshine")
    cfg = hf_checkpoint.config(hf_dir, ("moonshine",), "moonshine")
    if cfg.get("tie_word_embeddings", True) is False:
        raise SourceError(f"{hf_dir}: the checkpoint has a separate output head; the family ties it to the embedding")
    w = {k: v.astype(np.float32) for k, v in safetensors_reader.read_checkpoint(hf_dir).items()}
    D, V = cfg["hidden_size"], cfg["vocab_size"]
    factor, theta = rope_of(cfg)
    eos = cfg["eos_token_id"]
    hp = {
        "d_model": D, "vocab_size": V, "max_positions": cfg["max_position_embeddings"],
        "encoder_layers": cfg["encoder_num_hidden_layers"], "decoder_layers": cfg["decoder_num_hidden_layers"],
        "encoder_heads": cfg["encoder_num_attention_heads"], "decoder_heads": cfg["decoder_num_attention_heads"],
        "encoder_ffn": cfg["intermediate_size"], "decoder_ffn": cfg["intermediate_size"],
        "encoder_activation": cfg["encoder_hidden_act"], "decoder_activation": cfg["decoder_hidden_act"],
        "bos": cfg["bos_token_id"], "eos": eos,
        "pad": cfg["pad_token_id"] if cfg.get("pad_token_id") is not None else eos,
        "decoder_start": cfg["decoder_start_token_id"], "partial_rotary_factor": factor, "rope_theta": theta,
        "pad_head_dim_to_multiple_of": cfg.get("pad_head_dim_to_multiple_of") or 0,
        # The stem geometry is fixed in the reference class.
        "stem_channels": [D, 2 * D, D], "stem_kernels": [127, 7, 3], "stem_strides": [64, 3, 2],
    }

    take = hf_checkpoint.tensor_taker(w, hf_dir)

    tensors = {ours: take("model.encoder." + theirs) for ours, theirs in STEM.items()}
    tensors.update(hf_checkpoint.layer_tensors(take, hp["encoder_layers"], "enc.blocks", "model.encoder.layers",
                                               ENCODER_BLOCK))
    tensors["dec.token_embd.weight"] = take("model.decoder.embed_tokens.weight")
    tensors["dec.final_norm.weight"] = take("model.decoder.norm.weight")
    tensors.update(hf_checkpoint.layer_tensors(take, hp["decoder_layers"], "dec.blocks", "model.decoder.layers",
                                               DECODER_BLOCK))

    pieces = pieces_of(hf_dir, V)
    types = [1] * V
    types[0] = 2
    for i in (hp["bos"], eos):
        types[i] = 3
    moonshine_gguf.write(out_path, hp, tensors, pieces, types, matrix_type, variant or "hf-moonshine")
