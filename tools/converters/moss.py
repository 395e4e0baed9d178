"""Converts a MOSS transcribe-diarize recogniser in the checkpoint layout below into a moss model file.

    tools/convert moss SOURCE_DIR OUT.gguf [--type f32|f16|q8_0] [--variant NAME]

SOURCE_DIR holds config.json (model_type "moss"; "encoder_config" as transformers' WhisperConfig writes it;
"audio_merge_size", "audio_tokens_per_second", "time_marker_every_seconds", "enable_time_marker", the audio
placeholder piece "audio_token"; the prompt as token ids: "prompt_prefix_tokens", "prompt_suffix_tokens",
optionally "prompt_instruction" with "prompt_instruction_head_tokens" and "prompt_instruction_tail_tokens"),
model.safetensors (the audio encoder under "audio_encoder." in transformers' WhisperEncoder names, the
adaptor as "adaptor.fc1", "adaptor.fc2" and "adaptor.norm_out" weights and biases), optionally
preprocessor_config.json (the whisper log-mel front end), and llm/, the decoder as transformers saves a
Qwen3ForCausalLM (config.json, model.safetensors, tokenizer.json with its byte-level BPE vocabulary, merges
and added special tokens). --type stores the matrices as F16 (q8_0: the language model's matrices as Q8_0 where
a row splits into 32-value blocks, every other matrix as F16); the convolution kernels, norms and biases stay
F32."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hf_checkpoint  # noqa: E402
from errors import SourceError  # noqa: E402
from gguf_writer import F32, GgufWriter  # noqa: E402
from hf_whisper import ENCODER_BLOCK, frontend_tables, write_frontend_keys  # noqa: E402
from qwen3_decoder import read_weights, take, tokenizer, write_decoder_tensors, write_tokenizer_keys  # noqa: E402

ENCODER_TOP = (
    ("enc.conv.0.weight", "conv1.weight"), ("enc.conv.0.bias", "conv1.bias"),
    ("enc.conv.1.weight", "conv2.weight"), ("enc.conv.1.bias", "conv2.bias"),
    ("enc.pos_emb.weight", "embed_positions.weight"),
    ("enc.final_norm.weight", "layer_norm.weight"), ("enc.final_norm.bias", "layer_norm.bias"),
)
ADAPTOR = ("fc1.weight", "fc1.bias", "fc2.weight", "fc2.bias", "norm_out.weight", "norm_out.bias")


def id_list(cfg, key, vocab, src, required=True):
    v = cfg.get(key)
    if v is None and not required:
        return None
    if not isinstance(v, list) or not v or not all(isinstance(i, int) and 0 <= i < vocab for i in v):
        raise SourceError(f"{src}/config.json: {key} must be a non-empty list of token ids below {vocab}")
    return v


def frontend_keys(g, pre, n_mels, chunk_samples):
    pre = dict(pre)
    pre.setdefault("feature_size", n_mels)
    fe, filters, window = frontend_tables(pre)
    samples = chunk_samples or fe.n_samples
    write_frontend_keys(g, fe.feature_size, fe.sampling_rate, fe.n_fft, fe.hop_length, fe.dither, 8000.0,
                        fe.chunk_length, samples, samples // fe.hop_length, framing=False)
    return filters, window


def convert(sources, out, matrix_type=F32, variant=None):
    src, cfg, llm_dir, lcfg, enc = hf_checkpoint.audio_llm_checkpoint(sources, "moss")
    state, llm = read_weights(src), read_weights(llm_dir)
    vocab = int(lcfg["vocab_size"])
    pieces, merges, types = tokenizer(llm_dir, vocab)
    audio = cfg.get("audio_token", "<|audio_pad|>")
    for piece in (audio, "<|im_end|>") + tuple("0123456789"):
        if piece not in pieces:
            raise SourceError(f"{llm_dir}/tokenizer.json has no {piece}")
    hidden, merge = int(lcfg["hidden_size"]), int(cfg.get("audio_merge_size", 4))
    d = int(enc["d_model"])
    fc1 = take(state, "adaptor.fc1.weight", src)
    if fc1.shape != (hidden, d * merge):
        raise SourceError(f"{src}: adaptor.fc1.weight is {fc1.shape}, expected ({hidden}, {d * merge})")

    g = GgufWriter()
    g.string("general.architecture", "moss")
    g.string("stt.variant", variant or "moss-transcribe-diarize")
    g.strings("general.languages", cfg.get("languages", ["zh", "en"]))
    p = "stt.moss."
    g.u32(p + "encoder.n_layers", enc["encoder_layers"])
    g.u32(p + "encoder.d_model", d)
    g.u32(p + "encoder.n_heads", enc["encoder_attention_heads"])
    g.u32(p + "encoder.ffn_dim", enc["encoder_ffn_dim"])
    g.u32(p + "encoder.num_mel_bins", enc["num_mel_bins"])
    g.u32(p + "encoder.max_source_positions", enc["max_source_positions"])
    g.string(p + "encoder.activation", enc.get("activation_function", "gelu"))
    g.u32(p + "adaptor.input_dim", int(fc1.shape[1]))
    g.u32(p + "audio_merge_size", merge)
    dec = p + "decoder."
    g.u32(dec + "n_layers", lcfg["num_hidden_layers"])
    g.u32(dec + "hidden_size", hidden)
    g.u32(dec + "intermediate_size", lcfg["intermediate_size"])
    g.u32(dec + "n_heads", lcfg["num_attention_heads"])
    g.u32(dec + "n_kv_heads", lcfg["num_key_value_heads"])
    g.u32(dec + "head_dim", lcfg.get("head_dim") or hidden // lcfg["num_attention_heads"])
    g.string(dec + "hidden_act", lcfg.get("hidden_act", "silu"))
    g.f32(dec + "rms_norm_eps", lcfg["rms_norm_eps"])
    g.f32(dec + "rope_theta", lcfg.get("rope_theta", 1000000.0))
    g.u32(dec + "max_position_embeddings", lcfg["max_position_embeddings"])
    g.boolean(dec + "tie_word_embeddings", bool(lcfg.get("tie_word_embeddings", True)))
    g.u32(dec + "vocab_size", vocab)
    g.u32(p + "audio_token_id", pieces.index(audio))
    g.f32(p + "audio_tokens_per_second", float(cfg.get("audio_tokens_per_second", 12.5)))
    g.u32(p + "time_marker_every_seconds", int(cfg.get("time_marker_every_seconds", 1)))
    g.boolean(p + "enable_time_marker", bool(cfg.get("enable_time_marker", True)))
    g.i32s(p + "prompt_prefix_tokens", id_list(cfg, "prompt_prefix_tokens", vocab, src))
    g.i32s(p + "prompt_suffix_tokens", id_list(cfg, "prompt_suffix_tokens", vocab, src))
    g.i32s(p + "digit_tokens", [pieces.index(c) for c in "0123456789"])
    if cfg.get("prompt_instruction"):
        g.string(p + "prompt_instruction", str(cfg["prompt_instruction"]))
        for key in ("prompt_instruction_head_tokens", "prompt_instruction_tail_tokens"):
            ids = id_list(cfg, key, vocab, src, required=False)
            if ids is not None:
                g.i32s(p + key, ids)
    filters, window = frontend_keys(g, hf_checkpoint.preprocessor(src), int(enc["num_mel_bins"]),
                                    cfg.get("chunk_samples"))
    write_tokenizer_keys(g, pieces, types, merges)
    g.tensor("frontend.mel_filterbank", filters)
    g.tensor("frontend.window", window)

    def mat(name, a):
        g.tensor(name, a, hf_checkpoint.matrix_storage(name, a, matrix_type))

    for ours, theirs in ENCODER_TOP:
        g.tensor(ours, take(state, "audio_encoder." + theirs, src))
    for i in range(int(enc["encoder_layers"])):
        for ours, theirs in ENCODER_BLOCK:
            a = take(state, f"audio_encoder.layers.{i}.{theirs}", src)
            (mat if a.ndim == 2 else g.tensor)(f"enc.blocks.{i}.{ours}", a)
    for name in ADAPTOR:
        a = take(state, "adaptor." + name, src)
        (mat if a.ndim == 2 else g.tensor)("adaptor." + name, a)
    write_decoder_tensors(g, mat, llm, llm_dir, int(lcfg["num_hidden_layers"]))
    g.write(out)
