"""Converts a Fun-ASR-Nano recogniser in its maker's checkpoint layout into a funasr_nano model file.

    tools/convert funasr_nano SOURCE_DIR OUT.gguf [--type f32|f16|q8_0] [--variant NAME]

SOURCE_DIR holds model.pt (the PyTorch state dict of the SAN-M encoder under "audio_encoder." and of
the adaptor under "audio_adaptor.": linear1, linear2, blocks.N with norm1, self_attn.linear_q/k/v/out,
norm2 and feed_forward.w_1/w_2), config.yaml (encoder_conf.attention_heads, audio_adaptor_conf's
attention_heads, downsample_rate and use_low_frame_rate, and the front end of frontend_conf) and
llm/, the decoder as transformers saves a Qwen3ForCausalLM (config.json, model.safetensors, and
tokenizer.json with its byte-level BPE vocabulary, merges and added special tokens). The sizes
come from the weight shapes and the decoder's config; the front end takes no CMVN. --type stores
the matrices as F16 or Q8_0 (Q8_0 where a row splits into 32-value blocks, else F16), the FSMN
kernels as F16 with either, everything else F32."""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hf_checkpoint  # noqa: E402
import safetensors_reader  # noqa: E402
import sanm_checkpoint as sc  # noqa: E402
from errors import SourceError  # noqa: E402
from gguf_writer import F32, GgufWriter  # noqa: E402
from qwen3_decoder import DECODER_BLOCK, tokenizer, write_tokenizer_keys  # noqa: E402
from torch_checkpoint import checked_tensor as take  # noqa: E402

ADAPTOR_BLOCK = (
    ("norm1.weight", "norm_attn.weight", False), ("norm1.bias", "norm_attn.bias", False),
    ("self_attn.linear_q.weight", "attn.q.weight", True), ("self_attn.linear_q.bias", "attn.q.bias", False),
    ("self_attn.linear_k.weight", "attn.k.weight", True), ("self_attn.linear_k.bias", "attn.k.bias", False),
    ("self_attn.linear_v.weight", "attn.v.weight", True), ("self_attn.linear_v.bias", "attn.v.bias", False),
    ("self_attn.linear_out.weight", "attn.out.weight", True), ("self_attn.linear_out.bias", "attn.out.bias", False),
    ("norm2.weight", "norm_ffn.weight", False), ("norm2.bias", "norm_ffn.bias", False),
    ("feed_forward.w_1.weight", "ffn.fc1.weight", True), ("feed_forward.w_1.bias", "ffn.fc1.bias", False),
    ("feed_forward.w_2.weight", "ffn.fc2.weight", True), ("feed_forward.w_2.bias", "ffn.fc2.bias", False),
)
def adaptor_blocks(state):
    pattern = re.compile(r"audio_adaptor\.blocks\.(\d+)\.")
    found = {int(m.group(1)) for k in state for m in [pattern.match(k)] if m}
    if sorted(found) != list(range(len(found))):
        raise SourceError("model.pt: the adaptor blocks are not numbered 0 .. n-1")
    return len(found)


def convert(sources, out, matrix_type, variant):
    src = hf_checkpoint.directory(sources, "funasr_nano")
    if not os.path.isfile(os.path.join(src, "model.pt")) or not os.path.isdir(os.path.join(src, "llm")):
        raise SourceError(f"{src} is not a Fun-ASR-Nano checkpoint directory (no model.pt and llm/)")
    state = sc.load_checkpoint(os.path.join(src, "model.pt"))
    sections = sc.read_config(os.path.join(src, "config.yaml"))
    llm_dir = os.path.join(src, "llm")
    cfg = hf_checkpoint.config(llm_dir, ("qwen3",), "Qwen3 decoder")
    try:
        llm = safetensors_reader.read_checkpoint(llm_dir)
    except Exception as e:  # a missing or malformed weight file
        raise SourceError(str(e)) from None
    enc = sc.Encoder(state, "model.pt", prefix="audio_encoder.")
    lin1, lin2 = take(state, "audio_adaptor.linear1.weight", "model.pt"), take(state, "audio_adaptor.linear2.weight",
                                                                              "model.pt")
    n_adaptor = adaptor_blocks(state)
    block_ffn = take(state, "audio_adaptor.blocks.0.feed_forward.w_1.weight", "model.pt").shape[0] if n_adaptor \
        else lin1.shape[0]
    heads = sc.config_int(sections, "audio_adaptor_conf", "attention_heads")
    vocab = int(cfg["vocab_size"])
    pieces, merges, types = tokenizer(llm_dir, vocab)
    if "<|im_end|>" not in pieces:
        raise SourceError(f"{llm_dir}/tokenizer.json has no <|im_end|>")
    low = sections.get("audio_adaptor_conf", {}).get("use_low_frame_rate", "true").lower() == "true"

    g = GgufWriter()
    g.string("general.architecture", "funasr_nano")
    if variant:
        g.string("stt.variant", variant)
    g.strings("general.languages", ("zh", "en", "ja"))
    sc.encoder_keys(g, "funasr_nano", enc, sc.config_int(sections, "encoder_conf", "attention_heads"),
                    sc.config_int(sections, "encoder_conf", "sanm_shfit", 0))
    a = "stt.funasr_nano.adaptor."
    g.u32(a + "n_blocks", n_adaptor)
    g.u32(a + "encoder_dim", lin1.shape[1])
    g.u32(a + "llm_dim", lin2.shape[0])
    g.u32(a + "pre_ffn_dim", lin1.shape[0])
    g.u32(a + "block_ffn_dim", block_ffn)
    g.u32(a + "n_heads", heads)
    g.u32(a + "d_head", lin2.shape[0] // heads)
    g.f32(a + "layer_norm_eps", float(sections.get("audio_adaptor_conf", {}).get("layer_norm_eps", "1e-5")))
    g.string(a + "activation", "relu")
    g.u32(a + "downsample_rate", sc.config_int(sections, "audio_adaptor_conf", "downsample_rate", 1))
    g.boolean(a + "use_low_frame_rate", low)
    d = "stt.funasr_nano.decoder."
    g.u32(d + "n_layers", cfg["num_hidden_layers"])
    g.u32(d + "hidden_size", cfg["hidden_size"])
    g.u32(d + "intermediate_size", cfg["intermediate_size"])
    g.u32(d + "n_heads", cfg["num_attention_heads"])
    g.u32(d + "n_kv_heads", cfg["num_key_value_heads"])
    g.u32(d + "head_dim", cfg.get("head_dim") or cfg["hidden_size"] // cfg["num_attention_heads"])
    g.u32(d + "vocab_size", vocab)
    g.u32(d + "max_position_embeddings", cfg["max_position_embeddings"])
    g.f32(d + "rms_norm_eps", cfg["rms_norm_eps"])
    g.f32(d + "rope_theta", cfg.get("rope_theta", 1000000.0))
    g.boolean(d + "tie_word_embeddings", bool(cfg.get("tie_word_embeddings", True)))
    g.string(d + "activation", cfg.get("hidden_act", "silu"))
    sc.frontend_keys(g, sections, "none")
    g.boolean("stt.frontend.apply_cmvn", False)
    write_tokenizer_keys(g, pieces, types, merges)

    def put(name, arr, kind=F32):
        sc.store(g, name, arr, kind)

    enc.write(put, matrix_type)
    put("adaptor.linear1.weight", lin1, matrix_type)
    put("adaptor.linear1.bias", take(state, "audio_adaptor.linear1.bias", "model.pt"))
    put("adaptor.linear2.weight", lin2, matrix_type)
    put("adaptor.linear2.bias", take(state, "audio_adaptor.linear2.bias", "model.pt"))
    for i in range(n_adaptor):
        for theirs, ours, matrix in ADAPTOR_BLOCK:
            put(f"adaptor.blocks.{i}.{ours}", take(state, f"audio_adaptor.blocks.{i}.{theirs}", "model.pt"),
                matrix_type if matrix else F32)
    put("dec.token_embd.weight", take(llm, "model.embed_tokens.weight", llm_dir), matrix_type)
    for i in range(int(cfg["num_hidden_layers"])):
        for theirs, ours, matrix in DECODER_BLOCK:
            put(f"dec.layers.{i}.{ours}", take(llm, f"model.layers.{i}.{theirs}", llm_dir),
                matrix_type if matrix else F32)
    put("dec.output_norm.weight", take(llm, "model.norm.weight", llm_dir))
    g.write(out)
