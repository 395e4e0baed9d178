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
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hf_checkpoint  # noqa: E402
from errors import SourceError  # noqa: E402
from fastconformer_keys import write_encoder_sizes, write_frontend_keys  # noqa: E402
from gguf_writer import F32, GgufWriter  # noqa: E402
from hf_parakeet import encoder_tensor_name  # noqa: E402
from qwen3_decoder import read_weights, take, tokenizer, write_decoder_tensors, write_tokenizer_keys  # noqa: E402

CHAT_PIECES = ("<|im_start|>", "<|im_end|>", "user", "assistant")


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
    write_encoder_sizes(g, p, enc, enc.get("subsampling_factor", 8))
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
    write_frontend_keys(g, hf_checkpoint.preprocessor(src), enc.get("num_mel_bins", 128), 0.0, typed=False)
    write_tokenizer_keys(g, pieces, types, merges)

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
    write_decoder_tensors(g, mat, llm, llm_dir, int(lcfg["num_hidden_layers"]))
    g.write(out)
