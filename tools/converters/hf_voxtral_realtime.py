"""Voxtral realtime from a directory saved by transformers' VoxtralRealtimeForConditionalGeneration
(config.json, model.safetensors, optionally the maker's tekken.json or a tokenizer.json; tekken.json
is read when both are there)."""

import json
import math
import os

import numpy as np

import gguf_writer as gw
import hf_checkpoint
import safetensors_reader
import tekken
from errors import SourceError

MARK = "\u2581"
# The delay network's inner width and the time embedding's base are fixed in the reference class.
ADA_HIDDEN = 32
TIME_THETA = 10000.0
STREAMING_PAD = 32

ENCODER_BLOCK = {
    "norm_attn.weight": "self_attn_layer_norm.weight", "norm_ffn.weight": "final_layer_norm.weight",
    "attn.q.weight": "self_attn.q_proj.weight", "attn.q.bias": "self_attn.q_proj.bias",
    "attn.k.weight": "self_attn.k_proj.weight",
    "attn.v.weight": "self_attn.v_proj.weight", "attn.v.bias": "self_attn.v_proj.bias",
    "attn.out.weight": "self_attn.o_proj.weight", "attn.out.bias": "self_attn.o_proj.bias",
    "ffn.gate.weight": "mlp.gate_proj.weight", "ffn.up.weight": "mlp.up_proj.weight",
    "ffn.down.weight": "mlp.down_proj.weight", "ffn.down.bias": "mlp.down_proj.bias",
}
DECODER_BLOCK = {
    **hf_checkpoint.CAUSAL_LM_BLOCK,
    "ada.linear_1.weight": "ada_rms_norm.linear1.weight", "ada.linear_2.weight": "ada_rms_norm.linear2.weight",
}
TOP = {
    "enc.conv.0.weight": "model.audio_tower.embedder.conv1.weight",
    "enc.conv.0.bias": "model.audio_tower.embedder.conv1.bias",
    "enc.conv.1.weight": "model.audio_tower.embedder.conv2.weight",
    "enc.conv.1.bias": "model.audio_tower.embedder.conv2.bias",
    "enc.final_norm.weight": "model.audio_tower.norm.weight",
    "proj.linear_1.weight": "model.multi_modal_projector.linear_1.weight",
    "proj.linear_2.weight": "model.multi_modal_projector.linear_2.weight",
    "dec.token_embd.weight": "model.language_model.embed_tokens.weight",
    "dec.output_norm.weight": "model.language_model.norm.weight",
}
MATRIX_SUFFIXES = (".q.weight", ".k.weight", ".v.weight", ".o.weight", ".out.weight", ".gate.weight", ".up.weight",
                   ".down.weight", ".linear_1.weight", ".linear_2.weight")


def storage_type(name, array, matrix_type, matrices=("dec.token_embd.weight",), suffixes=MATRIX_SUFFIXES):
    """The storage of a tensor: the matrix type (F16 where a Q8_0 row would not split into whole blocks)
    for the named matrices and those ending in one of suffixes, F16 for the convolution kernels unless
    the type is F32, F32 for the rest."""
    if name in matrices or name.endswith(suffixes):
        if matrix_type == gw.Q8_0 and array.shape[-1] % gw.Q8_0_BLOCK != 0:
            return gw.F16
        return matrix_type
    if name.startswith("enc.conv.") and name.endswith(".weight"):
        return gw.F32 if matrix_type == gw.F32 else gw.F16
    return gw.F32


def pieces_of(hf_dir, vocab_size, bos, eos):
    """Pieces and token types: tokenizer.json's when the directory has one, else placeholders with the
    control pieces at the ids the model uses."""
    pieces = ["<unk>", "<s>", "</s>"] + ["[CTRL_%d]" % i for i in range(3, vocab_size)]
    pieces[STREAMING_PAD] = "[STREAMING_PAD]"
    for i in range(STREAMING_PAD + 1, vocab_size):
        pieces[i] = MARK + "t%d" % i
    control = set(range(1, STREAMING_PAD + 1)) | {bos, eos}
    path = os.path.join(hf_dir, "tokenizer.json")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            tok = json.load(f)
        vocab = tok.get("model", {}).get("vocab", {})
        items = vocab.items() if isinstance(vocab, dict) else [(p[0], i) for i, p in enumerate(vocab)]
        control = {bos, eos}
        for piece, i in items:
            if 0 <= i < vocab_size:
                pieces[i] = piece
        for t in tok.get("added_tokens", []):
            if 0 <= t["id"] < vocab_size:
                pieces[t["id"]] = t["content"]
                if t.get("special"):
                    control.add(t["id"])
    types = [1] * vocab_size
    types[0] = 2
    for i in control:
        if 0 < i < vocab_size:
            types[i] = 3
    return pieces, types


# The prefixes a saved checkpoint may spell a module's tensors with, the in-memory one first.
PREFIXES = {
    "model.audio_tower.": ("model.audio_tower.", "audio_tower."),
    "model.language_model.": ("model.language_model.", "language_model.model.model.", "language_model.model."),
    "model.multi_modal_projector.": ("model.multi_modal_projector.", "multi_modal_projector."),
}


def spellings(name):
    for prefix, forms in PREFIXES.items():
        if name.startswith(prefix):
            return [form + name[len(prefix):] for form in forms]
    return [name]


_get = hf_checkpoint.required


def _theta(sub, default):
    rope = sub.get("rope_parameters") or {}
    return float(rope.get("rope_theta", sub.get("rope_theta", default)))


def write_vocabulary(g, pieces, merges, types, bos, eos):
    """The tokenizer keys: tekken's byte-level BPE with its merges, or (merges None) plain BPE pieces."""
    if merges is None:
        g.string("tokenizer.ggml.model", "bpe")
    else:
        g.string("tokenizer.ggml.model", "gpt2")
        g.string("tokenizer.ggml.pre", "tekken")
        g.strings("tokenizer.ggml.merges", merges)
    g.strings("tokenizer.ggml.tokens", pieces)
    g.f32s("tokenizer.ggml.scores", [-float(i) for i in range(len(pieces))])
    g.i32s("tokenizer.ggml.token_type", types)
    g.u32("tokenizer.ggml.unknown_token_id", 0)
    g.u32("tokenizer.ggml.bos_token_id", bos)
    g.u32("tokenizer.ggml.eos_token_id", eos)


def convert(sources, out_path, matrix_type=gw.F32, variant=None):
    hf_dir = hf_checkpoint.directory(sources, "voxtral_realtime")
    cfg = hf_checkpoint.config(hf_dir, ("voxtral_realtime",), "voxtral_realtime")
    audio, text = cfg.get("audio_config") or {}, cfg.get("text_config") or {}
    if not cfg.get("tie_word_embeddings", True) or not text.get("tie_word_embeddings", True):
        raise SourceError(f"{hf_dir}: the checkpoint has a separate output head; the family ties it to the embedding")
    w = {k: v.astype(np.float32) for k, v in safetensors_reader.read_checkpoint(hf_dir).items()}

    take = hf_checkpoint.tensor_taker(w, hf_dir, spellings)

    enc_layers, dec_layers = _get(audio, "num_hidden_layers", "audio_config"), _get(text, "num_hidden_layers",
                                                                                   "text_config")
    tensors = {ours: take(theirs) for ours, theirs in TOP.items()}
    tensors.update(hf_checkpoint.layer_tensors(take, enc_layers, "enc.blocks", "model.audio_tower.layers",
                                               ENCODER_BLOCK))
    tensors.update(hf_checkpoint.layer_tensors(take, dec_layers, "dec.blocks", "model.language_model.layers",
                                               DECODER_BLOCK))
    hidden = _get(text, "hidden_size", "text_config")
    half = hidden // 2
    tensors["dec.time_embed.inv_freq"] = np.exp(
        -math.log(TIME_THETA) * np.arange(half, dtype=np.float32) / half).astype(np.float32)

    vocab = _get(text, "vocab_size", "text_config")
    bos, eos = text.get("bos_token_id", 1), text.get("eos_token_id", 2)
    if isinstance(eos, list):
        eos = eos[0]
    pad, merges = STREAMING_PAD, None
    tekken_path = os.path.join(hf_dir, "tekken.json")
    if os.path.exists(tekken_path):
        pieces, types, merges, specials = tekken.read(tekken_path)
        if len(pieces) != vocab:
            raise SourceError(f"{tekken_path}: {len(pieces)} tokens; the decoder's vocabulary has {vocab}")
        bos, eos, pad = specials.get("<s>", bos), specials.get("</s>", eos), specials.get("[STREAMING_PAD]", pad)
    else:
        pieces, types = pieces_of(hf_dir, vocab, bos, eos)
    d_model, factor = _get(audio, "hidden_size", "audio_config"), cfg.get("downsample_factor", 4)
    heads = _get(audio, "num_attention_heads", "audio_config")

    g = gw.GgufWriter()
    g.string("general.architecture", "voxtral_realtime")
    g.string("stt.variant", variant or "hf-voxtral-realtime")
    e, d, p = "stt.voxtral_realtime.encoder.", "stt.voxtral_realtime.decoder.", "stt.voxtral_realtime."
    for key, value in (("n_layers", enc_layers), ("d_model", d_model), ("n_heads", heads), ("n_kv_heads", heads),
                       ("head_dim", audio.get("head_dim") or d_model // heads),
                       ("ffn_dim", _get(audio, "intermediate_size", "audio_config")),
                       ("num_mel_bins", audio.get("num_mel_bins", 128)),
                       ("max_position_embeddings", audio.get("max_position_embeddings", 1500)),
                       ("sliding_window", audio.get("sliding_window", 750))):
        g.u32(e + key, value)
    g.f32(e + "rope_theta", _theta(audio, 10000.0))
    g.f32(e + "rms_norm_eps", audio.get("rms_norm_eps", 1e-5))
    g.string(e + "hidden_act", audio.get("hidden_act", "silu"))
    g.u32(p + "projector.downsample_factor", factor)
    g.u32(p + "projector.input_dim", d_model * factor)
    g.string(p + "projector.hidden_act", cfg.get("projector_hidden_act", "gelu"))
    g.u32(p + "projector.audio_length_per_tok", cfg.get("audio_length_per_tok", 8))
    hf_checkpoint.write_causal_lm_sizes(g, d, text, dec_layers, hidden)
    g.string(d + "hidden_act", text.get("hidden_act", "silu"))
    g.f32(d + "rms_norm_eps", text.get("rms_norm_eps", 1e-5))
    g.f32(d + "rope_theta", _theta(text, 1000000.0))
    g.u32(d + "sliding_window", text.get("sliding_window") or 8192)
    g.u32(d + "max_position_embeddings", text.get("max_position_embeddings", 131072))
    g.boolean(d + "tie_word_embeddings", True)
    g.u32(d + "vocab_size", vocab)
    g.u32(p + "time.default_num_delay_tokens", cfg.get("default_num_delay_tokens", 6))
    g.f32(p + "time.embed_theta", TIME_THETA)
    g.u32(p + "time.embed_dim", hidden)
    g.u32(p + "time.ada_hidden", ADA_HIDDEN)
    g.u32(p + "streaming_pad_token_id", pad)
    f = "stt.frontend."
    g.string(f + "type", "mel")
    for key, value in (("num_mels", audio.get("num_mel_bins", 128)), ("sample_rate", 16000), ("n_fft", 400),
                       ("win_length", 400), ("hop_length", 160)):
        g.u32(f + key, value)
    g.string(f + "window", "hann_periodic")
    g.string(f + "normalize", "global")
    for key, value in (("global_log_mel_max", 1.5), ("dither", 0.0), ("pre_emphasis", 0.0), ("f_min", 0.0),
                       ("f_max", 8000.0)):
        g.f32(f + key, value)
    g.string(f + "pad_mode", "reflect")
    g.boolean(f + "center", True)
    g.string(f + "mel_norm", "slaney")

    write_vocabulary(g, pieces, merges, types, bos, eos)
    for name, array in tensors.items():
        g.tensor(name, array, storage_type(name, array, matrix_type))
    g.write(out_path)
