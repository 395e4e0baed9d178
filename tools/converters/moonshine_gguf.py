"""The moonshine model file, whatever the source: hyper-parameters, vocabulary and tensors under our
names, written with the storage type asked for the matrices."""

import gguf_writer as gw

MARK = "\u2581"

# Our tensor names that hold matrices: stored in the type asked for; stem kernels in F32 or F16; the rest
# (norms and biases) in F32.
MATRIX_SUFFIXES = (".q.weight", ".k.weight", ".v.weight", ".out.weight", ".fc1.weight", ".fc2.weight")


def storage_type(name, array, matrix_type):
    if name == "dec.token_embd.weight" or name.endswith(MATRIX_SUFFIXES):
        if matrix_type == gw.Q8_0 and array.shape[-1] % gw.Q8_0_BLOCK != 0:
            return gw.F16
        return matrix_type
    if name.startswith("enc.conv.") and name.endswith(".weight") and array.ndim == 3:
        return gw.F32 if matrix_type == gw.F32 else gw.F16
    return gw.F32


def write(out_path, hp, tensors, pieces, token_types, matrix_type=gw.F32, variant="moonshine"):
    """hp: the keys below; tensors: {our name: array in numpy order}; pieces and token_types: one per id."""
    g = gw.GgufWriter()
    g.string("general.architecture", "moonshine")
    g.string("stt.variant", variant)
    g.strings("general.languages", ["en"])
    p = "stt.moonshine."
    for side in ("encoder", "decoder"):
        g.u32(p + side + ".n_layers", hp[side + "_layers"])
        g.u32(p + side + ".d_model", hp["d_model"])
        g.u32(p + side + ".n_heads", hp[side + "_heads"])
        g.u32(p + side + ".n_kv_heads", hp[side + "_heads"])
        g.u32(p + side + ".ffn_dim", hp[side + "_ffn"])
        g.string(p + side + ".activation", hp[side + "_activation"])
    g.u32(p + "decoder.max_position_embeddings", hp["max_positions"])
    g.u32(p + "decoder.vocab_size", hp["vocab_size"])
    g.boolean(p + "decoder.tie_word_embeddings", True)
    g.u32(p + "bos_token_id", hp["bos"])
    g.u32(p + "eos_token_id", hp["eos"])
    g.u32(p + "pad_token_id", hp["pad"])
    g.u32(p + "decoder_start_token_id", hp["decoder_start"])
    g.f32(p + "partial_rotary_factor", hp["partial_rotary_factor"])
    g.f32(p + "rope_theta", hp["rope_theta"])
    g.boolean(p + "attention_bias", False)
    if hp.get("pad_head_dim_to_multiple_of"):
        g.u32(p + "pad_head_dim_to_multiple_of", hp["pad_head_dim_to_multiple_of"])
    g.i32s(p + "conv_stem.channels", hp["stem_channels"])
    g.i32s(p + "conv_stem.kernel_sizes", hp["stem_kernels"])
    g.i32s(p + "conv_stem.strides", hp["stem_strides"])
    g.u32(p + "conv_stem.groupnorm_num_groups", 1)
    g.f32(p + "conv_stem.groupnorm_eps", hp.get("groupnorm_eps", 1e-5))
    g.string("stt.frontend.type", "raw")
    g.u32("stt.frontend.sample_rate", 16000)

    g.string("tokenizer.ggml.model", "bpe")
    g.strings("tokenizer.ggml.tokens", pieces)
    g.f32s("tokenizer.ggml.scores", [-float(i) for i in range(len(pieces))])
    g.i32s("tokenizer.ggml.token_type", token_types)
    g.u32("tokenizer.ggml.unknown_token_id", 0)

    for name in tensor_names(hp):
        a = tensors[name]
        g.tensor(name, a, storage_type(name, a, matrix_type))
    g.write(out_path)


ENCODER_BLOCK = ["norm_attn.weight", "attn.q.weight", "attn.k.weight", "attn.v.weight", "attn.out.weight",
                 "norm_ffn.weight", "ffn.fc1.weight", "ffn.fc1.bias", "ffn.fc2.weight", "ffn.fc2.bias"]
DECODER_BLOCK = ["norm_self.weight", "self_attn.q.weight", "self_attn.k.weight", "self_attn.v.weight",
                 "self_attn.out.weight", "norm_cross.weight", "cross_attn.q.weight", "cross_attn.k.weight",
                 "cross_attn.v.weight", "cross_attn.out.weight", "norm_ffn.weight", "ffn.fc1.weight", "ffn.fc1.bias",
                 "ffn.fc2.weight", "ffn.fc2.bias"]
STEM = ["enc.conv.0.weight", "enc.conv.1.weight", "enc.conv.1.bias", "enc.conv.2.weight", "enc.conv.2.bias",
        "enc.conv.norm.weight", "enc.conv.norm.bias", "enc.final_norm.weight"]


def tensor_names(hp):
    """Every tensor of the model file, in catalog order."""
    names = list(STEM)
    for i in range(hp["encoder_layers"]):
        names += [f"enc.blocks.{i}.{n}" for n in ENCODER_BLOCK]
    names += ["dec.token_embd.weight", "dec.final_norm.weight"]
    for i in range(hp["decoder_layers"]):
        names += [f"dec.blocks.{i}.{n}" for n in DECODER_BLOCK]
    return names
