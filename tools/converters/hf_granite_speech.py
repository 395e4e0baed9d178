"""granite_speech from a directory saved by transformers' GraniteSpeechForConditionalGeneration
(config.json, model.safetensors, tokenizer.json, optionally tokenizer_config.json with the chat
template)."""

import json
import os

import numpy as np

import gguf_writer as gw
import hf_checkpoint
import safetensors_reader
from errors import SourceError

# The attention and convolution modules of a block of the granite speech conformer: ours against
# transformers' names within the block (granite_speech5_ctc's blocks hold the same).
ATTENTION_AND_CONVOLUTION = {
    "norm_attn.weight": "attn.pre_norm.weight", "norm_attn.bias": "attn.pre_norm.bias",
    "attn.q.weight": "attn.to_q.weight", "attn.kv.weight": "attn.to_kv.weight",
    "attn.out.weight": "attn.to_out.weight", "attn.out.bias": "attn.to_out.bias",
    "attn.rel_pos_emb.weight": "attn.rel_pos_emb.weight",
    "norm_conv.weight": "conv.norm.weight", "norm_conv.bias": "conv.norm.bias",
    "conv.pointwise1.weight": "conv.up_conv.weight", "conv.pointwise1.bias": "conv.up_conv.bias",
    "conv.depthwise.weight": "conv.depth_conv.conv.weight",
    "conv.bn.weight": "conv.batch_norm.weight", "conv.bn.bias": "conv.batch_norm.bias",
    "conv.bn.running_mean": "conv.batch_norm.running_mean", "conv.bn.running_var": "conv.batch_norm.running_var",
    "conv.pointwise2.weight": "conv.down_conv.weight", "conv.pointwise2.bias": "conv.down_conv.bias",
}
ENCODER_BLOCK = {
    "norm_ff1.weight": "ff1.pre_norm.weight", "norm_ff1.bias": "ff1.pre_norm.bias",
    "ff1.up.weight": "ff1.up_proj.weight", "ff1.up.bias": "ff1.up_proj.bias",
    "ff1.down.weight": "ff1.down_proj.weight", "ff1.down.bias": "ff1.down_proj.bias",
    **ATTENTION_AND_CONVOLUTION,
    "norm_ff2.weight": "ff2.pre_norm.weight", "norm_ff2.bias": "ff2.pre_norm.bias",
    "ff2.up.weight": "ff2.up_proj.weight", "ff2.up.bias": "ff2.up_proj.bias",
    "ff2.down.weight": "ff2.down_proj.weight", "ff2.down.bias": "ff2.down_proj.bias",
    "norm_post.weight": "post_norm.weight", "norm_post.bias": "post_norm.bias",
}
QFORMER_BLOCK = {}
for ours, theirs in (("self_attn", "attention"), ("cross_attn", "crossattention")):
    for a, b in (("q", "query"), ("k", "key"), ("v", "value")):
        for kind in ("weight", "bias"):
            QFORMER_BLOCK[f"{ours}.{a}.{kind}"] = f"{theirs}.attention.{b}.{kind}"
    for kind in ("weight", "bias"):
        QFORMER_BLOCK[f"{ours}.out.{kind}"] = f"{theirs}.output.dense.{kind}"
        QFORMER_BLOCK[f"norm_{ours}.{kind}"] = f"{theirs}.output.LayerNorm.{kind}"
for kind in ("weight", "bias"):
    QFORMER_BLOCK[f"ffn.up.{kind}"] = f"intermediate_query.dense.{kind}"
    QFORMER_BLOCK[f"ffn.down.{kind}"] = f"output_query.dense.{kind}"
    QFORMER_BLOCK[f"norm_ffn.{kind}"] = f"output_query.LayerNorm.{kind}"
DECODER_BLOCK = hf_checkpoint.CAUSAL_LM_BLOCK
TOP = {
    "enc.input_linear.weight": "encoder.input_linear.weight", "enc.input_linear.bias": "encoder.input_linear.bias",
    "enc.ctc_proj.weight": "encoder.out.weight", "enc.ctc_proj.bias": "encoder.out.bias",
    "enc.ctc_bypass.weight": "encoder.out_mid.weight", "enc.ctc_bypass.bias": "encoder.out_mid.bias",
    "proj.query": "projector.query", "proj.linear.weight": "projector.linear.weight",
    "proj.linear.bias": "projector.linear.bias",
    "proj.qformer.final_norm.weight": "projector.qformer.layernorm.weight",
    "proj.qformer.final_norm.bias": "projector.qformer.layernorm.bias",
    "dec.token_embd.weight": "language_model.embed_tokens.weight",
    "dec.output_norm.weight": "language_model.norm.weight",
}
# The prefixes a saved checkpoint may spell a module's tensors with.
PREFIXES = {
    "language_model.": ("model.language_model.", "language_model.model.model.", "language_model.model.",
                        "language_model."),
    "encoder.": ("model.encoder.", "encoder."),
    "projector.": ("model.projector.", "projector."),
}
CONV = (".pointwise1.weight", ".pointwise2.weight", ".depthwise.weight")


def spellings(name):
    for prefix, forms in PREFIXES.items():
        if name.startswith(prefix):
            return [form + name[len(prefix):] for form in forms]
    return [name]


def storage_type(name, array, matrix_type):
    if name.endswith(CONV):
        return gw.F32 if matrix_type == gw.F32 else gw.F16
    if array.ndim >= 2 and (name.endswith(".weight") or name == "proj.query") and "norm" not in name:
        if matrix_type == gw.Q8_0 and array.shape[-1] % gw.Q8_0_BLOCK != 0:
            return gw.F16
        return matrix_type
    return gw.F32


def htk_filterbank(n_mels, n_fft, sample_rate, f_min=0.0, f_max=8000.0):
    """The triangular mel filters of the maker's feature extractor (HTK mel scale, no area
    normalisation), n_mels rows of n_fft / 2 + 1 bins."""
    def mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    freqs = np.linspace(0.0, sample_rate / 2.0, n_fft // 2 + 1)
    pts = 700.0 * (10.0 ** (np.linspace(mel(f_min), mel(f_max), n_mels + 2) / 2595.0) - 1.0)
    diff = pts[1:] - pts[:-1]
    slopes = pts[None, :] - freqs[:, None]
    down = -slopes[:, :-2] / diff[:-1]
    up = slopes[:, 2:] / diff[1:]
    return np.maximum(0.0, np.minimum(down, up)).T.astype(np.float32)


_get = hf_checkpoint.required


def tokenizer_of(hf_dir, vocab_size):
    path = os.path.join(hf_dir, "tokenizer.json")
    if not os.path.exists(path):
        raise SourceError(f"{hf_dir}: no tokenizer.json")
    tok = hf_checkpoint.json_file(path)
    pieces = [f"<unused_{i}>" for i in range(vocab_size)]
    types = [1] * vocab_size
    for piece, i in (tok.get("model", {}).get("vocab") or {}).items():
        if 0 <= i < vocab_size:
            pieces[i] = piece
    for t in tok.get("added_tokens", []):
        if 0 <= t.get("id", -1) < vocab_size:
            pieces[t["id"]] = t["content"]
            if t.get("special"):
                types[t["id"]] = 3
    merges = [m if isinstance(m, str) else " ".join(m) for m in tok.get("model", {}).get("merges") or []]
    template = ""
    cfg_path = os.path.join(hf_dir, "tokenizer_config.json")
    if os.path.exists(cfg_path):
        with open(cfg_path, encoding="utf-8") as f:
            template = json.load(f).get("chat_template") or ""
    return pieces, types, merges, template


def write_tokenizer(g, pieces, types, merges, bos, eos, template):
    """The granite byte-level vocabulary's "tokenizer." keys."""
    g.string("tokenizer.ggml.model", "gpt2")
    g.string("tokenizer.ggml.pre", "granite")
    g.strings("tokenizer.ggml.tokens", pieces)
    g.i32s("tokenizer.ggml.token_type", types)
    if merges:
        g.strings("tokenizer.ggml.merges", merges)
    g.u32("tokenizer.ggml.bos_token_id", bos)
    g.u32("tokenizer.ggml.eos_token_id", eos)
    if template:
        g.string("tokenizer.chat_template", template)


def convert(sources, out_path, matrix_type=gw.F32, variant=None):
    hf_dir = hf_checkpoint.directory(sources, "granite_speech")
    cfg = hf_checkpoint.config(hf_dir, ("granite_speech",), "granite_speech")
    enc, prj, text = cfg.get("encoder_config") or {}, cfg.get("projector_config") or {}, cfg.get("text_config") or {}
    w = {k: v.astype(np.float32) for k, v in safetensors_reader.read_checkpoint(hf_dir).items()}

    take = hf_checkpoint.tensor_taker(w, hf_dir, spellings)

    n_enc, n_prj = _get(enc, "num_layers", "encoder_config"), _get(prj, "num_hidden_layers", "projector_config")
    n_dec = _get(text, "num_hidden_layers", "text_config")
    tensors = {ours: take(theirs) for ours, theirs in TOP.items()}
    tensors.update(hf_checkpoint.layer_tensors(take, n_enc, "enc.blocks", "encoder.layers", ENCODER_BLOCK))
    tensors.update(hf_checkpoint.layer_tensors(take, n_prj, "proj.qformer.blocks", "projector.qformer.encoder.layer",
                                               QFORMER_BLOCK))
    tensors.update(hf_checkpoint.layer_tensors(take, n_dec, "dec.blocks", "language_model.layers", DECODER_BLOCK))
    tied = bool(cfg.get("tie_word_embeddings", True) and text.get("tie_word_embeddings", True))
    if not tied:
        tensors["dec.output.weight"] = take("lm_head.weight")

    vocab = _get(text, "vocab_size", "text_config")
    pieces, types, merges, template = tokenizer_of(hf_dir, vocab)
    eos = text.get("eos_token_id")
    eos = eos[0] if isinstance(eos, list) else eos
    if eos is None:
        raise SourceError("config.json: text_config has no eos_token_id")
    bos = text.get("bos_token_id", eos)

    hidden, heads = _get(enc, "hidden_dim", "encoder_config"), _get(enc, "num_heads", "encoder_config")
    g = gw.GgufWriter()
    g.string("general.architecture", "granite_speech")
    g.string("stt.variant", variant or "granite-speech")
    e, p, d = "stt.granite.encoder.", "stt.granite.projector.", "stt.granite.decoder."
    for key, value in (("n_layers", n_enc), ("hidden", hidden), ("n_heads", heads),
                       ("head_dim", enc.get("dim_head") or hidden // heads),
                       ("input_dim", _get(enc, "input_dim", "encoder_config")),
                       ("output_dim", _get(enc, "output_dim", "encoder_config")),
                       ("feedforward_mult", enc.get("feedforward_mult", 4)),
                       ("conv_kernel_size", enc.get("conv_kernel_size", 15)),
                       ("conv_expansion", enc.get("conv_expansion_factor", 2)),
                       ("max_pos_emb", enc.get("max_pos_emb", 512)), ("context_size", enc.get("context_size", 200))):
        g.u32(e + key, value)
    for key, value in (("n_layers", n_prj), ("hidden", _get(prj, "hidden_size", "projector_config")),
                       ("intermediate", _get(prj, "intermediate_size", "projector_config")),
                       ("n_heads", _get(prj, "num_attention_heads", "projector_config")),
                       ("encoder_hidden_size", _get(prj, "encoder_hidden_size", "projector_config")),
                       ("cross_attn_frequency", prj.get("cross_attention_frequency", 1))):
        g.u32(p + key, value)
    g.string(p + "hidden_act", prj.get("hidden_act", "gelu"))
    g.f32(p + "layer_norm_eps", prj.get("layer_norm_eps", 1e-12))
    g.u32(p + "max_pos_emb", prj.get("max_position_embeddings", 2048))
    g.string(p + "position_embedding_type", prj.get("position_embedding_type", "absolute"))
    hf_checkpoint.write_causal_lm_sizes(g, d, text, n_dec)
    g.string(d + "hidden_act", text.get("hidden_act", "silu"))
    g.f32(d + "rms_norm_eps", text.get("rms_norm_eps", 1e-6))
    rope = text.get("rope_parameters") or {}
    g.f32(d + "rope_theta", float(rope.get("rope_theta", text.get("rope_theta", 10000.0))))
    g.u32(d + "max_position_embeddings", text.get("max_position_embeddings", 4096))
    g.boolean(d + "tie_word_embeddings", tied)
    g.u32(d + "vocab_size", vocab)
    for key in ("embedding_multiplier", "logits_scaling", "attention_multiplier", "residual_multiplier"):
        g.f32(d + key, float(text.get(key, 1.0)))
    g.u32("stt.granite.audio_token_id", cfg.get("audio_token_index", cfg.get("audio_token_id", 0)))
    g.u32("stt.granite.downsample_rate", cfg.get("downsample_rate", 5))
    g.u32("stt.granite.window_size", cfg.get("window_size", 15))
    f = "stt.frontend."
    g.string(f + "type", "mel")
    n_mels = _get(enc, "input_dim", "encoder_config") // 2
    for key, value in (("num_mels", n_mels), ("sample_rate", 16000), ("n_fft", 512), ("win_length", 400),
                       ("hop_length", 160)):
        g.u32(f + key, value)
    g.string(f + "window", "hann_periodic")
    g.string(f + "normalize", "per_utterance")
    for key, value in (("dither", 0.0), ("pre_emphasis", 0.0), ("f_min", 0.0), ("f_max", 8000.0)):
        g.f32(f + key, value)
    g.string(f + "mel_norm", "htk")
    g.boolean("stt.capability.word_timestamps", False)

    write_tokenizer(g, pieces, types, merges, bos, eos, template)
    g.tensor("frontend.mel_filterbank", htk_filterbank(n_mels, 512, 16000), gw.F32)
    for name, array in tensors.items():
        g.tensor(name, array, storage_type(name, array, matrix_type))
    g.write(out_path)
