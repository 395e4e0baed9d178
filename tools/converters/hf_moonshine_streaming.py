"""Moonshine streaming from a directory saved by transformers' MoonshineStreamingForConditionalGeneration
(config.json, model.safetensors, optionally tokenizer.json)."""

import numpy as np

import gguf_writer as gw
import hf_checkpoint
import hf_moonshine
import safetensors_reader
from errors import SourceError

ENCODER_BLOCK = {
    "attn.q.weight": "self_attn.q_proj.weight", "attn.k.weight": "self_attn.k_proj.weight",
    "attn.v.weight": "self_attn.v_proj.weight", "attn.out.weight": "self_attn.o_proj.weight",
    "ffn.fc1.weight": "mlp.fc1.weight", "ffn.fc1.bias": "mlp.fc1.bias",
    "ffn.fc2.weight": "mlp.fc2.weight", "ffn.fc2.bias": "mlp.fc2.bias",
}
# The encoder's norms scale by gamma + 1: stored as that sum.
ENCODER_NORMS = {"norm_attn.weight": "input_layernorm.gamma", "norm_ffn.weight": "post_attention_layernorm.gamma"}
EMBEDDER = {
    "enc.embedder.comp.log_k": "comp.log_k", "enc.embedder.linear.weight": "linear.weight",
    "enc.embedder.conv1.weight": "conv1.weight", "enc.embedder.conv1.bias": "conv1.bias",
    "enc.embedder.conv2.weight": "conv2.weight", "enc.embedder.conv2.bias": "conv2.bias",
}
MATRIX_SUFFIXES = (".q.weight", ".k.weight", ".v.weight", ".out.weight", ".fc1.weight", ".fc2.weight")
MATRICES = ("enc.embedder.linear.weight", "adapter.pos_emb.weight", "adapter.proj.weight", "dec.token_embd.weight",
            "dec.lm_head.weight")


def storage_type(name, array, matrix_type):
    if name in MATRICES or name.endswith(MATRIX_SUFFIXES):
        if matrix_type == gw.Q8_0 and array.shape[-1] % gw.Q8_0_BLOCK != 0:
            return gw.F16
        return matrix_type
    if name.startswith("enc.embedder.conv") and name.endswith(".weight"):
        return gw.F32 if matrix_type == gw.F32 else gw.F16
    return gw.F32


def frame_len_of(enc):
    return int(round(enc.get("sample_rate", 16000) * enc.get("frame_ms", 5.0) / 1000.0))


def windows_of(enc, n_layers):
    windows = enc.get("sliding_windows")
    if not isinstance(windows, list) or len(windows) != n_layers or any(len(w) != 2 for w in windows):
        raise SourceError(f"encoder sliding_windows {windows!r} is not one (left, right) pair per layer")
    return [int(v) for w in windows for v in w]


def convert(sources, out_path, matrix_type=gw.F32, variant=None):
    hf_dir = hf_checkpoint.directory(sources, "moonshine_streaming")
    cfg = hf_checkpoint.config(hf_dir, ("moonshine_streaming",), "moonshine_streaming")
    enc = cfg.get("encoder_config")
    if not isinstance(enc, dict):
        raise SourceError(f"{hf_dir}: config.json has no encoder_config")
    if cfg.get("tie_word_embeddings", False):
        raise SourceError(f"{hf_dir}: the checkpoint ties its output head; the family keeps a separate one")
    w = {k: v.astype(np.float32) for k, v in safetensors_reader.read_checkpoint(hf_dir).items()}

    take = hf_checkpoint.tensor_taker(w, hf_dir)

    D, U, V = enc["hidden_size"], cfg["hidden_size"], cfg["vocab_size"]
    n_enc, n_dec = enc["num_hidden_layers"], cfg["num_hidden_layers"]
    enc_heads, dec_heads = enc["num_attention_heads"], cfg["num_attention_heads"]
    factor, theta = hf_moonshine.rope_of(cfg)
    tensors = {ours: take("model.encoder.embedder." + theirs) for ours, theirs in EMBEDDER.items()}
    tensors["enc.embedder.comp.log_k"] = tensors["enc.embedder.comp.log_k"].reshape(1)
    tensors["enc.final_norm.weight"] = take("model.encoder.final_norm.gamma") + 1.0
    for i in range(n_enc):
        p = f"model.encoder.layers.{i}."
        for ours, theirs in ENCODER_NORMS.items():
            tensors[f"enc.blocks.{i}.{ours}"] = take(p + theirs) + 1.0
        for ours, theirs in ENCODER_BLOCK.items():
            tensors[f"enc.blocks.{i}.{ours}"] = take(p + theirs)
    tensors["adapter.pos_emb.weight"] = take("model.decoder.pos_emb.weight")
    has_proj = "model.decoder.proj.weight" in w
    if has_proj:
        tensors["adapter.proj.weight"] = take("model.decoder.proj.weight")
    tensors["dec.token_embd.weight"] = take("model.decoder.embed_tokens.weight")
    tensors["dec.final_norm.weight"] = take("model.decoder.norm.weight")
    tensors["dec.lm_head.weight"] = take("proj_out.weight")
    tensors.update(hf_checkpoint.layer_tensors(take, n_dec, "dec.blocks", "model.decoder.layers",
                                               hf_moonshine.DECODER_BLOCK))

    eos = cfg["eos_token_id"]
    eos = eos[0] if isinstance(eos, list) else eos
    bos = cfg.get("bos_token_id", 1)
    start = cfg.get("decoder_start_token_id")
    start = bos if start is None else start
    pad = cfg.get("pad_token_id")
    pad = eos if pad is None else pad

    g = gw.GgufWriter()
    g.string("general.architecture", "moonshine_streaming")
    g.string("stt.variant", variant or "hf-moonshine-streaming")
    g.strings("general.languages", ["en"])
    k = "stt.moonshine_streaming."
    g.u32(k + "encoder.n_layers", n_enc)
    g.u32(k + "encoder.d_model", D)
    g.u32(k + "encoder.n_heads", enc_heads)
    g.u32(k + "encoder.n_kv_heads", enc.get("num_key_value_heads") or enc_heads)
    g.u32(k + "encoder.head_dim", enc.get("head_dim") or D // enc_heads)
    g.u32(k + "encoder.ffn_dim", enc["intermediate_size"])
    g.string(k + "encoder.activation", enc.get("hidden_act", "gelu"))
    g.f32(k + "encoder.frame_ms", float(enc.get("frame_ms", 5.0)))
    g.u32(k + "encoder.frame_len", frame_len_of(enc))
    g.i32s(k + "encoder.sliding_windows", windows_of(enc, n_enc))
    g.u32(k + "decoder.n_layers", n_dec)
    g.u32(k + "decoder.d_model", U)
    g.u32(k + "decoder.n_heads", dec_heads)
    g.u32(k + "decoder.n_kv_heads", cfg.get("num_key_value_heads") or dec_heads)
    g.u32(k + "decoder.head_dim", cfg.get("head_dim") or U // dec_heads)
    g.u32(k + "decoder.ffn_dim", cfg["intermediate_size"])
    g.string(k + "decoder.activation", cfg.get("hidden_act", "silu"))
    g.u32(k + "decoder.vocab_size", V)
    g.u32(k + "decoder.max_position_embeddings", cfg["max_position_embeddings"])
    g.boolean(k + "decoder.tie_word_embeddings", False)
    g.u32(k + "bos_token_id", bos)
    g.u32(k + "eos_token_id", eos)
    g.u32(k + "pad_token_id", pad)
    g.u32(k + "decoder_start_token_id", start)
    g.f32(k + "partial_rotary_factor", factor)
    g.f32(k + "rope_theta", theta)
    g.boolean(k + "attention_bias", bool(cfg.get("attention_bias", False)))
    if cfg.get("pad_head_dim_to_multiple_of"):
        g.u32(k + "pad_head_dim_to_multiple_of", cfg["pad_head_dim_to_multiple_of"])
    g.u32(k + "encoder_hidden_size", D)
    g.boolean(k + "adapter_has_proj", has_proj)
    g.string("stt.frontend.type", "raw")
    g.u32("stt.frontend.sample_rate", int(enc.get("sample_rate", 16000)))
    g.boolean("stt.capability.streaming", True)

    pieces = hf_moonshine.pieces_of(hf_dir, V)
    types = [1] * V
    types[0] = 2
    for i in (bos, eos):
        types[i] = 3
    g.string("tokenizer.ggml.model", "bpe")
    g.strings("tokenizer.ggml.tokens", pieces)
    g.f32s("tokenizer.ggml.scores", [-float(i) for i in range(V)])
    g.i32s("tokenizer.ggml.token_type", types)
    g.u32("tokenizer.ggml.unknown_token_id", 0)
    for name, a in tensors.items():
        g.tensor(name, a, storage_type(name, a, matrix_type))
    g.write(out_path)
