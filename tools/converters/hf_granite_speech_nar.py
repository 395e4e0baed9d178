"""granite_speech_nar from a checkpoint directory (config.json, model.safetensors, tokenizer.json)
in the layout of our seeded reference model: the conformer encoder under "encoder." with
transformers' granite speech CTC encoder names and the BPE head as "encoder.out_bpe", the windowed
projector under "projector." and the Granite language model under "language_model."."""

import numpy as np

import gguf_writer as gw
import hf_checkpoint
import safetensors_reader
from errors import SourceError
from hf_granite_speech import (DECODER_BLOCK, ENCODER_BLOCK, htk_filterbank, storage_type, tokenizer_of,
                               write_tokenizer)


def nar_block_name(granite_name):
    """This family's spelling of a block tensor: the module and its first part joined by "_"
    ("ff1.up.weight" is "ff1_up.weight", "conv.bn.bias" is "conv_bn.bias")."""
    for module in ("ff1.", "ff2.", "attn.", "conv."):
        if granite_name.startswith(module):
            return module[:-1] + "_" + granite_name[len(module):]
    return granite_name


ENCODER = {nar_block_name(ours): theirs for ours, theirs in ENCODER_BLOCK.items()}
PROJECTOR_BLOCK = {"norm_attn": "norm_attn", "cross_attn_q": "q", "cross_attn_k": "k", "cross_attn_v": "v",
                   "cross_attn_o": "o", "norm_ffn": "norm_ffn", "ffn_fc1": "fc1", "ffn_fc2": "fc2"}
TOP = {
    "enc.input_linear": "encoder.input_linear", "enc.ctc_proj": "encoder.out", "enc.ctc_bypass": "encoder.out_mid",
    "prj.layer_projector": "projector.layer_projector", "prj.out_norm": "projector.out_norm",
    "prj.out_linear": "projector.out_linear",
}


_get = hf_checkpoint.required


def weights(hf_dir, enc, prj, text, bpe_dim):
    w = {k: v.astype(np.float32) for k, v in safetensors_reader.read_checkpoint(hf_dir).items()}

    take = hf_checkpoint.tensor_taker(w, hf_dir)

    t = {}
    tops = dict(TOP)
    if bpe_dim > 0:
        tops["enc.ctc_bpe"] = "encoder.out_bpe"
    for ours, theirs in tops.items():
        for kind in ("weight", "bias"):
            t[f"{ours}.{kind}"] = take(f"{theirs}.{kind}")
    t["prj.query"] = take("projector.query")
    t["prj.window_positions"] = take("projector.window_positions")
    for i in range(len(enc["layer_indices"])):
        for kind in ("weight", "bias"):
            t[f"prj.layer_norms.{i}.{kind}"] = take(f"projector.layer_norms.{i}.{kind}")
    t.update(hf_checkpoint.layer_tensors(take, _get(enc, "num_layers", "encoder_config"), "enc.blocks",
                                         "encoder.layers", ENCODER))
    for i in range(_get(prj, "num_layers", "projector_config")):
        for ours, theirs in PROJECTOR_BLOCK.items():
            for kind in ("weight", "bias"):
                t[f"prj.blocks.{i}.{ours}.{kind}"] = take(f"projector.blocks.{i}.{theirs}.{kind}")
    t["dec.token_embd.weight"] = take("language_model.embed_tokens.weight")
    t.update(hf_checkpoint.layer_tensors(take, _get(text, "num_hidden_layers", "text_config"), "dec.blocks",
                                         "language_model.layers", DECODER_BLOCK))
    t["dec.output_norm.weight"] = take("language_model.norm.weight")
    return t


def write_keys(g, enc, prj, text, variant):
    g.string("general.architecture", "granite_speech_nar")
    g.string("stt.variant", variant or "granite-speech-nar")
    e, p, d = "stt.granite_nar.encoder.", "stt.granite_nar.projector.", "stt.granite_nar.text."
    hidden, heads = _get(enc, "hidden_dim", "encoder_config"), _get(enc, "num_heads", "encoder_config")
    for key, value in (("n_layers", enc["num_layers"]), ("hidden", hidden), ("n_heads", heads),
                       ("head_dim", enc.get("dim_head") or hidden // heads),
                       ("input_dim", _get(enc, "input_dim", "encoder_config")),
                       ("output_dim", _get(enc, "output_dim", "encoder_config")),
                       ("bpe_output_dim", enc.get("bpe_output_dim", 0)),
                       ("bpe_pool_window", enc.get("bpe_pool_window", 4)),
                       ("bpe_blank_id", enc.get("bpe_blank_id", 0)),
                       ("self_cond_layer", enc.get("self_cond_layer", enc["num_layers"] // 2)),
                       ("feedforward_mult", enc.get("feedforward_mult", 4)),
                       ("conv_kernel_size", enc.get("conv_kernel_size", 15)),
                       ("conv_expansion", enc.get("conv_expansion_factor", 2)),
                       ("max_pos_emb", enc.get("max_pos_emb", 512)), ("context_size", enc.get("context_size", 200))):
        g.u32(e + key, value)
    g.i32s(e + "layer_indices", enc["layer_indices"])
    for key in ("num_layers", "hidden_size", "mlp_ratio", "num_heads", "encoder_dim", "num_encoder_layers",
                "block_size", "downsample_rate", "llm_dim"):
        ours = {"num_layers": "n_layers", "hidden_size": "hidden", "num_heads": "n_heads"}.get(key, key)
        g.u32(p + ours, _get(prj, key, "projector_config"))
    g.f32(p + "layernorm_eps", prj.get("layernorm_eps", 1e-6))
    hf_checkpoint.write_causal_lm_sizes(g, d, text, text["num_hidden_layers"],
                                        keys=("n_layers", "hidden", "intermediate", "n_heads", "n_kv_heads", "head_dim"))
    g.string(d + "hidden_act", text.get("hidden_act", "silu"))
    g.f32(d + "rms_norm_eps", text.get("rms_norm_eps", 1e-6))
    rope = text.get("rope_parameters") or {}
    g.f32(d + "rope_theta", float(rope.get("rope_theta", text.get("rope_theta", 10000.0))))
    g.u32(d + "max_position_embeddings", text.get("max_position_embeddings", 4096))
    g.u32(d + "vocab_size", _get(text, "vocab_size", "text_config"))
    for key in ("embedding_multiplier", "logits_scaling", "attention_multiplier", "residual_multiplier"):
        g.f32(d + key, float(text.get(key, 1.0)))
    eos = text.get("eos_token_id")
    eos = eos[0] if isinstance(eos, list) else eos
    if eos is None:
        raise SourceError("config.json: text_config has no eos_token_id")
    for key in ("bos_id", "eos_id", "pad_id"):
        value = text.get(key.replace("_id", "_token_id"))
        g.u32(d + key, eos if value is None else value)
    f = "stt.frontend."
    g.string(f + "type", "mel")
    for key, value in (("sample_rate", 16000), ("num_mels", enc["input_dim"] // 2), ("n_fft", 512),
                       ("win_length", 400), ("hop_length", 160)):
        g.u32(f + key, value)
    g.string(f + "window", "hann_periodic")
    g.string(f + "normalize", "per_utterance")
    return eos, text.get("bos_token_id", eos)


def convert(sources, out_path, matrix_type=gw.F32, variant=None):
    hf_dir = hf_checkpoint.directory(sources, "granite_speech_nar")
    cfg = hf_checkpoint.config(hf_dir, ("granite_speech_nar",), "granite_speech_nar")
    enc, prj, text = cfg.get("encoder_config") or {}, cfg.get("projector_config") or {}, cfg.get("text_config") or {}
    for key in ("num_layers", "layer_indices"):
        _get(enc, key, "encoder_config")
    _get(text, "num_hidden_layers", "text_config")
    tensors = weights(hf_dir, enc, prj, text, enc.get("bpe_output_dim", 0))
    g = gw.GgufWriter()
    eos, bos = write_keys(g, enc, prj, text, variant)
    pieces, types, merges, _ = tokenizer_of(hf_dir, text["vocab_size"])
    write_tokenizer(g, pieces, types, merges, bos, eos, "")
    g.tensor("frontend.mel_filterbank", htk_filterbank(enc["input_dim"] // 2, 512, 16000), gw.F32)
    for name, array in tensors.items():
        g.tensor(name, array, storage_type(name, array, matrix_type))
    g.write(out_path)
