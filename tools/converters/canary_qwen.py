"""Converts a Canary-Qwen recogniser in the checkpoint layout below into a canary_qwen model file.

    tools/convert canary_qwen SOURCE_DIR OUT.gguf [--type f32|f16|q8_0] [--variant NAME]

SOURCE_DIR holds config.json (model_type "canary_qwen", "encoder_config" as transformers' ParakeetEncoderConfig
writes it, "audio_locator_tag" the placeholder piece the audio replaces), model.safetensors (the FastConformer
encoder under "encoder." in transformers' ParakeetEncoder names, the projection into the decoder's width as
"projection.weight" and "projection.bias"), optionally preprocessor_config.json (the log-mel front end), and
llm/, the decoder as transformers saves a Qwen3ForCausalLM (config.json, model.safetensors, tokenizer.json with
its byte-level BPE vocabulary, merges and added special tokens). --type stores the matrices as F16 (q8_0: the
language model's matrices as Q8_0 where a row splits into 32-value blocks, every other matrix as F16); the
convolution kernels, norms and biases stay F32."""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hf_checkpoint  # noqa: E402
import safetensors_reader  # noqa: E402
from errors import SourceError  # noqa: E402
from funasr_nano import DECODER_BLOCK, tokenizer  # noqa: E402
from gguf_writer import F32, GgufWriter  # noqa: E402
from hf_parakeet import encoder_tensor_name  # noqa: E402

CHAT_PIECES = ("<|im_start|>", "<|im_end|>", "user", "assistant")


def read_weights(directory):
    try:
        return safetensors_reader.read_checkpoint(directory)
    except Exception as e:  # a missing or malformed weight file
        raise SourceError(str(e)) from None


def take(state, name, source):
    if name not in state:
        raise SourceError(f"{source}: tensor {name} missing")
    return np.asarray(state[name], dtype=np.float32)


def frontend_keys(g, src, n_mels):
    pre = {}
    path = os.path.join(src, "preprocessor_config.json")
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            pre = json.load(f)
    rate = pre.get("sampling_rate", 16000)
    g.u32("stt.frontend.num_mels", pre.get("feature_size", n_mels))
    g.u32("stt.frontend.sample_rate", rate)
    g.u32("stt.frontend.n_fft", pre.get("n_fft", 512))
    g.u32("stt.frontend.win_length", pre.get("win_length", 400))
    g.u32("stt.frontend.hop_length", pre.get("hop_length", 160))
    g.string("stt.frontend.window", "hann")
    g.string("stt.frontend.normalize", "per_feature")
    g.f32("stt.frontend.dither", 0.0)
    g.f32("stt.frontend.pre_emphasis", pre.get("preemphasis", 0.97))
    g.f32("stt.frontend.f_min", 0.0)
    g.f32("stt.frontend.f_max", rate / 2.0)
    g.string("stt.frontend.pad_mode", "constant")


def convert(sources, out, matrix_type=F32, variant=None):
    src, cfg, llm_dir, lcfg, enc = hf_checkpoint.audio_llm_checkpoint(sources, "canary_qwen")
    state, llm = read_weights(src), read_weights(llm_dir)
    vocab = int(lcfg["vocab_size"])
    pieces, merges, types = tokenizer(llm_dir, vocab)
    tag = cfg.get("audio_locator_tag", "<|audioplaceholder|>")
    for piece in CHAT_PIECES + (tag,):
        if piece not in pieces:
            raise SourceError(f"{llm_dir}/tokenizer.json has no {piece}")
    proj = take(state, "projection.weight", src)
    hidden = int(lcfg["hidden_size"])
    if proj.shape != (hidden, enc["hidden_size"]):
        raise SourceError(f"{src}: projection.weight is {proj.shape}, expected ({hidden}, {enc['hidden_size']})")

    g = GgufWriter()
    g.string("general.architecture", "canary_qwen")
    g.string("stt.variant", variant or "canary-qwen")
    g.strings("general.languages", ["en"])
    p = "stt.canary_qwen."
    g.u32(p + "encoder.n_layers", enc["num_hidden_layers"])
    g.u32(p + "encoder.d_model", enc["hidden_size"])
    g.u32(p + "encoder.n_heads", enc["num_attention_heads"])
    g.u32(p + "encoder.d_ff", enc["intermediate_size"])
    g.u32(p + "encoder.conv_kernel", enc["conv_kernel_size"])
    g.u32(p + "encoder.subsampling_factor", enc.get("subsampling_factor", 8))
    g.u32(p + "encoder.subsampling_channels", enc["subsampling_conv_channels"])
    g.u32(p + "encoder.pos_emb_max_len", enc.get("max_position_embeddings", 5000))
    g.boolean(p + "encoder.xscaling", enc.get("scale_input", True))
    g.u32(p + "perception.output_dim", hidden)
    g.u32(p + "perception.audio_locator_id", pieces.index(tag))
    d = p + "decoder."
    g.u32(d + "n_layers", lcfg["num_hidden_layers"])
    g.u32(d + "hidden_size", hidden)
    g.u32(d + "intermediate_size", lcfg["intermediate_size"])
    g.u32(d + "n_heads", lcfg["num_attention_heads"])
    g.u32(d + "n_kv_heads", lcfg["num_key_value_heads"])
    g.u32(d + "head_dim", lcfg.get("head_dim") or hidden // lcfg["num_attention_heads"])
    g.u32(d + "max_position_embeddings", lcfg["max_position_embeddings"])
    g.u32(d + "vocab_size", vocab)
    g.f32(d + "rms_norm_eps", lcfg["rms_norm_eps"])
    g.f32(d + "rope_theta", lcfg.get("rope_theta", 1000000.0))
    g.boolean(d + "tie_word_embeddings", bool(lcfg.get("tie_word_embeddings", True)))
    frontend_keys(g, src, enc.get("num_mel_bins", 128))
    g.string("tokenizer.ggml.model", "gpt2")
    g.string("tokenizer.ggml.pre", "qwen2")
    g.strings("tokenizer.ggml.tokens", pieces)
    g.i32s("tokenizer.ggml.token_type", types)
    g.strings("tokenizer.ggml.merges", merges)
    g.u32("tokenizer.ggml.eos_token_id", pieces.index("<|im_end|>"))

    def mat(name, a):
        g.tensor(name, a, hf_checkpoint.matrix_storage(name, a, matrix_type))

    for k, a in state.items():
        if not k.startswith("encoder."):
            continue
        name = encoder_tensor_name(k[len("encoder."):])
        if name is not None:
            mat(name, np.asarray(a, dtype=np.float32))
    mat("enc.proj.weight", proj)
    g.tensor("enc.proj.bias", take(state, "projection.bias", src))
    mat("dec.token_embd.weight", take(llm, "model.embed_tokens.weight", llm_dir))
    for i in range(int(lcfg["num_hidden_layers"])):
        for theirs, ours, matrix in DECODER_BLOCK:
            a = take(llm, f"model.layers.{i}.{theirs}", llm_dir)
            (mat if matrix else g.tensor)(f"dec.blocks.{i}.{ours}", a)
    g.tensor("dec.output_norm.weight", take(llm, "model.norm.weight", llm_dir))
    g.write(out)
