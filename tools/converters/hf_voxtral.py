"""Voxtral from a directory saved by transformers' VoxtralForConditionalGeneration (config.json,
model.safetensors, the maker's tekken.json; a preprocessor_config.json, when there, gives the window).
"""
import json
import os

import numpy as np

import gguf_writer as gw
import hf_checkpoint
import safetensors_reader
import tekken
from errors import SourceError
from hf_voxtral_realtime import _get, _theta, spellings, write_vocabulary
from hf_voxtral_realtime import storage_type as realtime_storage_type

HOP, SAMPLE_RATE = 160, 16000
CONTROL_PIECES = ("[INST]", "[BEGIN_AUDIO]", "[/INST]", "[TRANSCRIBE]")

ENCODER_BLOCK = {
    "norm_attn.weight": "self_attn_layer_norm.weight", "norm_attn.bias": "self_attn_layer_norm.bias",
    "attn.q.weight": "self_attn.q_proj.weight", "attn.q.bias": "self_attn.q_proj.bias",
    "attn.k.weight": "self_attn.k_proj.weight",
    "attn.v.weight": "self_attn.v_proj.weight", "attn.v.bias": "self_attn.v_proj.bias",
    "attn.out.weight": "self_attn.out_proj.weight", "attn.out.bias": "self_attn.out_proj.bias",
    "norm_ffn.weight": "final_layer_norm.weight", "norm_ffn.bias": "final_layer_norm.bias",
    "ffn.fc1.weight": "fc1.weight", "ffn.fc1.bias": "fc1.bias",
    "ffn.fc2.weight": "fc2.weight", "ffn.fc2.bias": "fc2.bias",
}
DECODER_BLOCK = hf_checkpoint.CAUSAL_LM_BLOCK
TOP = {
    "enc.conv.0.weight": "model.audio_tower.conv1.weight", "enc.conv.0.bias": "model.audio_tower.conv1.bias",
    "enc.conv.1.weight": "model.audio_tower.conv2.weight", "enc.conv.1.bias": "model.audio_tower.conv2.bias",
    "enc.pos_emb.weight": "model.audio_tower.embed_positions.weight",
    "enc.ln_post.weight": "model.audio_tower.layer_norm.weight",
    "enc.ln_post.bias": "model.audio_tower.layer_norm.bias",
    "proj.linear_1.weight": "model.multi_modal_projector.linear_1.weight",
    "proj.linear_2.weight": "model.multi_modal_projector.linear_2.weight",
    "dec.token_embd.weight": "model.language_model.embed_tokens.weight",
    "dec.output_norm.weight": "model.language_model.norm.weight",
}
# The output head as the class holds it and as a saved checkpoint may spell it.
HEAD_SPELLINGS = ("lm_head.weight", "language_model.lm_head.weight")
MATRIX_SUFFIXES = (".q.weight", ".k.weight", ".v.weight", ".o.weight", ".out.weight", ".gate.weight", ".up.weight",
                   ".down.weight", ".fc1.weight", ".fc2.weight", ".linear_1.weight", ".linear_2.weight")


def storage_type(name, array, matrix_type):
    return realtime_storage_type(name, array, matrix_type, ("dec.token_embd.weight", "dec.output.weight"),
                                 MATRIX_SUFFIXES)


def window(hf_dir, positions):
    """Samples and mel frames of one window: the preprocessor's when it states them, else the
    encoder's positions at the 10 ms hop."""
    frames, samples = 2 * positions, 2 * positions * HOP
    path = os.path.join(hf_dir, "preprocessor_config.json")
    if os.path.exists(path):
        try:
            with open(path, encoding="utf-8") as f:
                pre = json.load(f)
        except (OSError, json.JSONDecodeError) as e:
            raise SourceError(f"{path}: cannot be read as JSON ({e})") from None
        samples = int(pre.get("n_samples", samples))
        frames = int(pre.get("nb_max_frames", samples // HOP))
    if frames != 2 * positions:
        raise SourceError(f"{hf_dir}: a window of {frames} mel frames does not fill the encoder's {positions} positions")
    return samples, frames


def convert(sources, out_path, matrix_type=gw.F32, variant=None):
    hf_dir = hf_checkpoint.directory(sources, "voxtral")
    cfg = hf_checkpoint.config(hf_dir, ("voxtral",), "voxtral")
    audio, text = cfg.get("audio_config") or {}, cfg.get("text_config") or {}
    tekken_path = os.path.join(hf_dir, "tekken.json")
    if not os.path.exists(tekken_path):
        raise SourceError(f"{hf_dir}: no tekken.json (the maker's vocabulary)")
    w = {k: v.astype(np.float32) for k, v in safetensors_reader.read_checkpoint(hf_dir).items()}

    take = hf_checkpoint.tensor_taker(w, hf_dir, spellings)

    enc_layers = _get(audio, "num_hidden_layers", "audio_config")
    dec_layers = _get(text, "num_hidden_layers", "text_config")
    tensors = {ours: take(theirs) for ours, theirs in TOP.items()}
    tied = bool(cfg.get("tie_word_embeddings", text.get("tie_word_embeddings", False)))
    head = [w[k] for k in HEAD_SPELLINGS if k in w]
    if head:
        tensors["dec.output.weight"] = head[0]
    elif tied:  # a tied head is saved once, as the embedding
        tensors["dec.output.weight"] = tensors["dec.token_embd.weight"]
    else:
        raise SourceError(f"{hf_dir}: the checkpoint has no tensor lm_head.weight")
    tensors.update(hf_checkpoint.layer_tensors(take, enc_layers, "enc.blocks", "model.audio_tower.layers",
                                               ENCODER_BLOCK))
    tensors.update(hf_checkpoint.layer_tensors(take, dec_layers, "dec.blocks", "model.language_model.layers",
                                               DECODER_BLOCK))

    d_model = _get(audio, "hidden_size", "audio_config")
    ffn = _get(audio, "intermediate_size", "audio_config")
    heads = _get(audio, "num_attention_heads", "audio_config")
    positions = audio.get("max_source_positions", 1500)
    proj_in = tensors["proj.linear_1.weight"].shape[1]
    if proj_in % d_model != 0:
        raise SourceError(f"{hf_dir}: the projector's input of {proj_in} does not stack whole {d_model}-wide frames")
    vocab = _get(text, "vocab_size", "text_config")
    pieces, types, merges, specials = tekken.read(tekken_path)
    if len(pieces) != vocab:
        raise SourceError(f"{tekken_path}: {len(pieces)} tokens; the decoder's vocabulary has {vocab}")
    for piece in CONTROL_PIECES + ("<s>", "</s>"):
        if piece not in specials:
            raise SourceError(f"{tekken_path}: no special token {piece}")
    audio_token = cfg.get("audio_token_id")
    if audio_token is None:
        audio_token = specials.get("[AUDIO]")
    if audio_token is None:
        raise SourceError(f"{hf_dir}: neither config.json nor tekken.json gives the audio token")
    samples, frames = window(hf_dir, positions)

    g = gw.GgufWriter()
    g.string("general.architecture", "voxtral")
    g.string("stt.variant", variant or "hf-voxtral")
    e, d, p = "stt.voxtral.encoder.", "stt.voxtral.decoder.", "stt.voxtral."
    for key, value in (("n_layers", enc_layers), ("d_model", d_model), ("n_heads", heads),
                       ("head_dim", d_model // heads), ("ffn_dim", ffn),
                       ("num_mel_bins", audio.get("num_mel_bins", 128)), ("max_source_positions", positions)):
        g.u32(e + key, value)
    g.string(e + "activation", audio.get("activation_function", "gelu"))
    g.u32(p + "projector.downsample_factor", proj_in // d_model)
    g.u32(p + "projector.input_dim", proj_in)
    g.string(p + "projector.hidden_act", cfg.get("projector_hidden_act", "gelu"))
    hf_checkpoint.write_causal_lm_sizes(g, d, text, dec_layers)
    g.string(d + "hidden_act", text.get("hidden_act", "silu"))
    g.f32(d + "rms_norm_eps", text.get("rms_norm_eps", 1e-5))
    g.f32(d + "rope_theta", _theta(text, 100000000.0))
    g.u32(d + "max_position_embeddings", text.get("max_position_embeddings", 131072))
    g.boolean(d + "tie_word_embeddings", tied)
    g.u32(d + "vocab_size", vocab)
    g.u32(p + "audio_token_id", audio_token)
    f = "stt.frontend."
    g.string(f + "type", "mel")
    for key, value in (("num_mels", audio.get("num_mel_bins", 128)), ("sample_rate", SAMPLE_RATE), ("n_fft", 400),
                       ("win_length", 400), ("hop_length", HOP)):
        g.u32(f + key, value)
    g.string(f + "window", "hann_periodic")
    g.string(f + "normalize", "per_utterance")
    for key, value in (("dither", 0.0), ("pre_emphasis", 0.0), ("f_min", 0.0), ("f_max", 8000.0)):
        g.f32(f + key, value)
    g.string(f + "pad_mode", "reflect")
    g.boolean(f + "center", True)
    g.string(f + "mel_norm", "slaney")
    if samples % SAMPLE_RATE == 0:
        g.u32(f + "chunk_length", samples // SAMPLE_RATE)
    g.u32(f + "n_samples", samples)
    g.u32(f + "nb_max_frames", frames)

    write_vocabulary(g, pieces, merges, types, specials["<s>"], specials["</s>"])
    for name, array in tensors.items():
        g.tensor(name, array, storage_type(name, array, matrix_type))
    g.write(out_path)
