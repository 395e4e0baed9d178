"""cohere_v2: a checkpoint directory in the layout of the family's weights: config.json (model_type
"cohere_v2"; "hparams" holds the family's keys, "frontend" the front end's, "tokenizer" the
vocabulary arrays and token ids, "languages" the model's languages) and model.safetensors whose
tensors carry the model file's names in torch order (a linear layer [out, in], a convolution
[out, in, taps...]), so that each is written as it is."""

import os

import numpy as np

import gguf_writer as gw
import hf_checkpoint
import safetensors_reader
from errors import SourceError

FAMILY = "cohere_v2"
PREFIX = "stt.cohere_v2."
# Integer lists written as INT32 arrays; every other integer is a UINT32.
I32_ARRAYS = {"prompt.prefix_token_ids", "prompt.language_token_ids", "prompt.transcript_style_token_ids",
              "ts.boundary.dilations", "ctc.token_to_label"}
TOKEN_IDS = ("eos_token_id", "bos_token_id", "padding_token_id", "unknown_token_id")
MATRIX_SUFFIXES = ("gate_proj.weight", "up_proj.weight", "down_proj.weight", "linear_q.weight", "linear_k.weight",
                   "linear_v.weight", "linear_out.weight", "pointwise1.weight", "pointwise2.weight", "q.weight",
                   "k.weight", "v.weight", "out.weight")


def _key(w, key, value):
    if isinstance(value, bool):
        w.boolean(key, value)
    elif isinstance(value, int):
        w.u32(key, value)
    elif isinstance(value, float):
        w.f32(key, value)
    elif isinstance(value, str):
        w.string(key, value)
    elif isinstance(value, list) and all(isinstance(v, str) for v in value):
        w.strings(key, value)
    elif isinstance(value, list) and all(isinstance(v, int) and not isinstance(v, bool) for v in value):
        w.i32s(key, value)
    else:
        raise SourceError(f"config.json: {key} has a value of no model-file type")


def _section(cfg, name):
    part = cfg.get(name)
    if not isinstance(part, dict):
        raise SourceError(f"config.json has no \"{name}\" object")
    return part


def _tensor_names(h):
    """The model file's tensors in file order (gate beside up, q beside k beside v)."""
    n = []
    stages = int(h["encoder.subsampling_factor"]).bit_length() - 1
    n += ["enc.pre_encode.conv.0.weight", "enc.pre_encode.conv.0.bias"]
    for j in range(1, stages):
        for i in (3 * j - 1, 3 * j):
            n += [f"enc.pre_encode.conv.{i}.weight", f"enc.pre_encode.conv.{i}.bias"]
    n += ["enc.pre_encode.out.weight", "enc.pre_encode.out.bias"]
    mlp, out_bias, conv_bias = (h.get("encoder.mlp_bias", True), h.get("encoder.attention_output_bias", True),
                                h.get("encoder.conv_bias", True))
    for b in range(int(h["encoder.n_layers"])):
        x = f"enc.blocks.{b}."

        def ffn(ff):
            part = [x + ff + ".gate_proj.weight", x + ff + ".up_proj.weight"]
            if mlp:
                part += [x + ff + ".gate_proj.bias", x + ff + ".up_proj.bias"]
            part += [x + ff + ".down_proj.weight"] + ([x + ff + ".down_proj.bias"] if mlp else [])
            return part
        n += [x + "norm_ff1.weight"] + ffn("ff1") + [x + "norm_attn.weight"]
        n += [x + f"attn.linear_{p}.weight" for p in ("q", "k", "v", "out")]
        n += ([x + "attn.linear_out.bias"] if out_bias else []) + [x + "attn.q_norm.weight", x + "attn.k_norm.weight"]
        n += [x + "norm_conv.weight", x + "conv.pointwise1.weight"] + ([x + "conv.pointwise1.bias"] if conv_bias else [])
        n += [x + "conv.depthwise.weight"] + ([x + "conv.depthwise.bias"] if conv_bias else [])
        n += [x + "conv.bn." + s for s in ("weight", "bias", "running_mean", "running_var")]
        n += [x + "conv.pointwise2.weight"] + ([x + "conv.pointwise2.bias"] if conv_bias else [])
        n += [x + "norm_ff2.weight"] + ffn("ff2")
    n += ["enc.final_norm.weight", "enc_dec_proj.weight", "dec.embed.token.weight"]
    for b in range(int(h["decoder.n_layers"])):
        x = f"dec.blocks.{b}."
        n += [x + "norm_self.weight"] + [x + f"self_attn.{p}.weight" for p in ("q", "k", "v", "out", "q_norm", "k_norm")]
        n += [x + "norm_cross.weight"] + [x + f"cross_attn.{p}.weight" for p in ("q", "k", "v", "out", "q_norm", "k_norm")]
        n += [x + "norm_ff.weight"] + [x + f"ffn.{p}_proj.weight" for p in ("gate", "up", "down")]
    n += ["dec.final_norm.weight", "ts.ctc.weight", "ts.ctc.bias", "ts.boundary.enc_proj.weight",
          "ts.boundary.enc_proj.bias", "ts.boundary.subframe_emb", "ts.boundary.mel_proj.weight",
          "ts.boundary.mel_proj.bias"]
    for b in range(len(h["ts.boundary.dilations"])):
        x = f"ts.boundary.blocks.{b}."
        n += [x + s for s in ("norm.weight", "norm.bias", "conv.weight", "conv.bias", "pw.weight", "pw.bias")]
    n += ["ts.boundary.classifier.weight", "ts.boundary.classifier.bias"]
    return ["frontend.mel_filterbank", "frontend.window"] + n


def _is_matrix(name):
    if name in ("enc.pre_encode.out.weight", "enc_dec_proj.weight", "dec.embed.token.weight"):
        return True
    return (name.startswith("enc.blocks.") or name.startswith("dec.blocks.")) and name.endswith(MATRIX_SUFFIXES) \
        and "norm" not in name.rsplit(".", 2)[-2]


def convert(sources, out, matrix_type, variant):
    src = hf_checkpoint.directory(sources, FAMILY)
    cfg = hf_checkpoint.config(src, ("cohere_v2",), FAMILY)
    h, fe, tok = _section(cfg, "hparams"), _section(cfg, "frontend"), _section(cfg, "tokenizer")
    for key in ("encoder.n_layers", "decoder.n_layers", "encoder.subsampling_factor", "ts.boundary.dilations"):
        if key not in h:
            raise SourceError(f"config.json: hparams has no \"{key}\"")
    path = os.path.join(src, "model.safetensors")
    if not os.path.exists(path):
        raise SourceError(f"{src}: no model.safetensors")
    weights = safetensors_reader.read_file(path)
    w = gw.GgufWriter()
    w.string("general.architecture", FAMILY)
    w.string("stt.variant", variant or cfg.get("variant", "cohere-transcribe-2.0"))
    w.strings("general.languages", cfg.get("languages", []))
    for key, value in h.items():
        _key(w, PREFIX + key, value)
    for key, value in fe.items():
        _key(w, "stt.frontend." + key, value)
    for key in TOKEN_IDS:
        if key not in tok:
            raise SourceError(f"config.json: tokenizer has no \"{key}\"")
        w.u32("tokenizer.ggml." + key, tok[key])
    w.string("tokenizer.ggml.model", "bpe")
    w.strings("tokenizer.ggml.tokens", tok.get("tokens", []))
    w.i32s("tokenizer.ggml.token_type", tok.get("token_type", []))
    w.strings("tokenizer.ggml.merges", tok.get("merges", []))
    w.u8s("tokenizer.ggml.precompiled_charsmap", tok.get("precompiled_charsmap", []))
    w.i32s(PREFIX + "ctc.token_to_label", tok.get("token_to_label", []))
    for name in _tensor_names(h):
        if name not in weights:
            raise SourceError(f"the checkpoint has no tensor {name}")
        a = np.asarray(weights[name], dtype=np.float32)
        t = matrix_type if _is_matrix(name) else gw.F32
        if t == gw.Q8_0 and a.shape[-1] % gw.Q8_0_BLOCK != 0:
            t = gw.F16
        w.tensor(name, a, t)
    w.write(out)
