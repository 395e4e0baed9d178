"""The parts of a transformers checkpoint directory that every family's converter reads."""

import json
import os

from errors import SourceError
from gguf_writer import F16, F32, Q8_0, Q8_0_BLOCK

# One decoder layer of a transformers causal language model (Llama-style, no biases): our names
# under "dec.blocks.N." against theirs under the layer prefix.
CAUSAL_LM_BLOCK = {
    "norm_attn.weight": "input_layernorm.weight", "norm_ffn.weight": "post_attention_layernorm.weight",
    "attn.q.weight": "self_attn.q_proj.weight", "attn.k.weight": "self_attn.k_proj.weight",
    "attn.v.weight": "self_attn.v_proj.weight", "attn.o.weight": "self_attn.o_proj.weight",
    "ffn.gate.weight": "mlp.gate_proj.weight", "ffn.up.weight": "mlp.up_proj.weight",
    "ffn.down.weight": "mlp.down_proj.weight",
}


def directory(sources, family):
    """The one source, a checkpoint directory."""
    if len(sources) != 1:
        raise SourceError(f"{family} takes one source: a transformers checkpoint directory")
    return sources[0]


def json_file(path):
    """The JSON document at path, refused when it cannot be read as one."""
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as e:
        raise SourceError(f"{path}: not a JSON file ({e})") from None


def config(hf_dir, model_types, family):
    """config.json, refused unless its model_type is one of model_types."""
    path = os.path.join(hf_dir, "config.json")
    if not os.path.exists(path):
        raise SourceError(f"{hf_dir}: no config.json (not a transformers checkpoint directory)")
    cfg = json_file(path)
    if not isinstance(cfg, dict) or cfg.get("model_type") not in model_types:
        found = cfg.get("model_type") if isinstance(cfg, dict) else None
        raise SourceError(f"{hf_dir}: not a {family} checkpoint (model_type {found})")
    return cfg


def preprocessor(hf_dir):
    """preprocessor_config.json of the directory, {} when there is none."""
    path = os.path.join(hf_dir, "preprocessor_config.json")
    if not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def audio_llm_checkpoint(sources, family):
    """The one source, a directory whose config.json names `family` and holds an encoder_config, with
    the Qwen3 decoder's checkpoint under llm/: (directory, config, llm directory, llm config,
    encoder config)."""
    src = directory(sources, family)
    cfg = config(src, (family,), family)
    llm_dir = os.path.join(src, "llm")
    if not os.path.isdir(llm_dir):
        raise SourceError(f"{src} has no llm/ directory (the Qwen3 decoder)")
    lcfg = config(llm_dir, ("qwen3",), "Qwen3 decoder")
    enc = cfg.get("encoder_config")
    if not isinstance(enc, dict):
        raise SourceError(f"{src}/config.json has no encoder_config")
    return src, cfg, llm_dir, lcfg, enc


def required(cfg, key, where):
    """cfg[key], refused when the config (its section `where`) lacks it."""
    if key not in cfg:
        raise SourceError(f"config.json: {where} has no \"{key}\"")
    return cfg[key]


def tensor_taker(w, hf_dir, spellings=None):
    """take(name): the tensor of w under name, or under the first of spellings(name) that w holds;
    refused when there is none."""
    def take(name):
        for candidate in (spellings(name) if spellings is not None else (name,)):
            if candidate in w:
                return w[candidate]
        raise SourceError(f"{hf_dir}: the checkpoint has no tensor {name}")
    return take


def layer_tensors(take, n_layers, ours, theirs, block):
    """{ours.N.a: take(theirs.N.b)} for the layers N in order and each (a, b) of block within a layer."""
    return {f"{ours}.{i}.{a}": take(f"{theirs}.{i}.{b}") for i in range(n_layers) for a, b in block.items()}


CAUSAL_LM_SIZE_KEYS = ("n_layers", "hidden_size", "intermediate_size", "n_heads", "n_kv_heads", "head_dim")


def write_causal_lm_sizes(g, prefix, text, n_layers, hidden=None, keys=CAUSAL_LM_SIZE_KEYS):
    """The decoder's layer count, width (text_config's hidden_size unless given), feed-forward width,
    heads, key/value heads (the heads by default) and head width (width / heads by default) of
    text_config, under prefix + keys."""
    heads = required(text, "num_attention_heads", "text_config")
    if hidden is None:
        hidden = required(text, "hidden_size", "text_config")
    values = (n_layers, hidden, required(text, "intermediate_size", "text_config"), heads,
              text.get("num_key_value_heads") or heads, text.get("head_dim") or hidden // heads)
    for key, value in zip(keys, values):
        g.u32(prefix + key, value)


def matrix_storage(name, a, matrix_type):
    """The storage of a matrix: F32 for --type f32; otherwise F16, except that with q8_0 the language
    model's matrices ("dec.") whose rows split into whole blocks are Q8_0. Other tensors stay F32."""
    if a.ndim != 2 or matrix_type == F32:
        return F32
    if matrix_type == Q8_0 and name.startswith("dec.") and a.shape[-1] % Q8_0_BLOCK == 0:
        return Q8_0
    return F16
