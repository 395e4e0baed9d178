"""The Qwen3 decoder that the audio-LLM checkpoints (canary_qwen, moss, funasr_nano) hold under llm/, as
transformers saves a Qwen3ForCausalLM: its layer tensors, its byte-level BPE tokenizer and the keys and
tensors the model files take from them."""
import json
import os

import numpy as np

import safetensors_reader
from errors import SourceError

# (their name under model.layers.N., ours under the block, a matrix)
DECODER_BLOCK = (
    ("input_layernorm.weight", "norm_attn.weight", False), ("post_attention_layernorm.weight", "norm_ffn.weight", False),
    ("self_attn.q_proj.weight", "attn.q.weight", True), ("self_attn.k_proj.weight", "attn.k.weight", True),
    ("self_attn.v_proj.weight", "attn.v.weight", True), ("self_attn.o_proj.weight", "attn.o.weight", True),
    ("self_attn.q_norm.weight", "attn.q_norm.weight", False), ("self_attn.k_norm.weight", "attn.k_norm.weight", False),
    ("mlp.gate_proj.weight", "ffn.gate.weight", True), ("mlp.up_proj.weight", "ffn.up.weight", True),
    ("mlp.down_proj.weight", "ffn.down.weight", True),
)


def tokenizer(llm_dir, vocab_size):
    """Pieces in id order, merges and token types of tokenizer.json (added special tokens are control)."""
    path = os.path.join(llm_dir, "tokenizer.json")
    if not os.path.isfile(path):
        raise SourceError(f"{llm_dir} has no tokenizer.json")
    with open(path, encoding="utf-8") as f:
        tok = json.load(f)
    model = tok.get("model", {})
    if model.get("type") != "BPE" or not isinstance(model.get("vocab"), dict):
        raise SourceError(f"{path}: not a BPE tokenizer")
    pieces = [None] * vocab_size
    types = [1] * vocab_size
    entries = [(p, i, False) for p, i in model["vocab"].items()]
    entries += [(t["content"], t["id"], bool(t.get("special"))) for t in tok.get("added_tokens", [])]
    for piece, i, special in entries:
        if not 0 <= i < vocab_size:
            raise SourceError(f"{path}: id {i} of {piece!r} is outside the decoder's {vocab_size} rows")
        pieces[i] = piece
        if special:
            types[i] = 3
    for i, p in enumerate(pieces):
        if p is None:
            pieces[i], types[i] = f"<|unused_{i}|>", 5
    merges = [m if isinstance(m, str) else " ".join(m) for m in model.get("merges", [])]
    return pieces, merges, types


def read_weights(directory):
    try:
        return safetensors_reader.read_checkpoint(directory)
    except Exception as e:  # a missing or malformed weight file
        raise SourceError(str(e)) from None


def take(state, name, source):
    if name not in state:
        raise SourceError(f"{source}: tensor {name} missing")
    return np.asarray(state[name], dtype=np.float32)


def write_tokenizer_keys(g, pieces, types, merges):
    """The tokenizer keys: byte-level BPE with Qwen2's pre-tokenizer, ending at <|im_end|>."""
    g.string("tokenizer.ggml.model", "gpt2")
    g.string("tokenizer.ggml.pre", "qwen2")
    g.strings("tokenizer.ggml.tokens", pieces)
    g.i32s("tokenizer.ggml.token_type", types)
    g.strings("tokenizer.ggml.merges", merges)
    g.u32("tokenizer.ggml.eos_token_id", pieces.index("<|im_end|>"))


def write_decoder_tensors(g, mat, llm, llm_dir, n_layers):
    """The token embedding, the layers under "dec.blocks.N." and the final norm; mat(name, array) writes
    a matrix, the norms stay F32."""
    mat("dec.token_embd.weight", take(llm, "model.embed_tokens.weight", llm_dir))
    for i in range(n_layers):
        for theirs, ours, matrix in DECODER_BLOCK:
            a = take(llm, f"model.layers.{i}.{theirs}", llm_dir)
            (mat if matrix else g.tensor)(f"dec.blocks.{i}.{ours}", a)
    g.tensor("dec.output_norm.weight", take(llm, "model.norm.weight", llm_dir))
