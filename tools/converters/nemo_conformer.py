"""What the converters of NeMo's FastConformer encoder-decoders share: the conformer block's and the
transformer decoder block's tensor names, the storage of the matrices and the tensor loop."""
from errors import SourceError
from gguf_writer import F16, F32, Q8_0, Q8_0_BLOCK

# NeMo's names after "<encoder>.layers.N." -> ours after "enc.blocks.N."
BLOCK_NAMES = {
    "feed_forward1.linear1": "ff1.linear1", "feed_forward1.linear2": "ff1.linear2",
    "feed_forward2.linear1": "ff2.linear1", "feed_forward2.linear2": "ff2.linear2",
    "norm_feed_forward1": "norm_ff1", "norm_self_att": "norm_attn", "norm_conv": "norm_conv",
    "norm_feed_forward2": "norm_ff2", "norm_out": "norm_out",
    "self_attn.linear_q": "attn.linear_q", "self_attn.linear_k": "attn.linear_k", "self_attn.linear_v": "attn.linear_v",
    "self_attn.linear_out": "attn.linear_out", "self_attn.linear_pos": "attn.linear_pos",
    "conv.pointwise_conv1": "conv.pointwise1", "conv.depthwise_conv": "conv.depthwise",
    "conv.pointwise_conv2": "conv.pointwise2", "conv.batch_norm": "conv.bn",
}


def matrix_writer(g, matrix_type):
    """Writes a tensor: vectors F32; matrices as `matrix_type`, Q8_0 only where a row splits into its
    blocks (F16 otherwise, as for convolution kernels)."""
    def mat(name, a):
        if a.ndim < 2 or matrix_type == F32:
            g.tensor(name, a, F32)
        elif matrix_type == Q8_0 and a.ndim == 2 and a.shape[-1] % Q8_0_BLOCK == 0:
            g.tensor(name, a, Q8_0)
        else:  # convolution kernels and rows that do not split into Q8_0 blocks
            g.tensor(name, a, F16)
    return mat


def decoder_block_names(norms, attn_out, ff_in, ff_out):
    """NeMo's transformer decoder block names after "<decoder>.layers.N." -> ours: the three norms, the
    self and cross attention's q, k, v and `attn_out` projections, the feed-forward's two products."""
    names = {"layer_norm_%d" % (i + 1): norm for i, norm in enumerate(norms)}
    for sub, ours in (("first_sub_layer", "self_attn"), ("second_sub_layer", "cross_attn")):
        for net, short in (("query_net", "q"), ("key_net", "k"), ("value_net", "v"), ("out_projection", attn_out)):
            names[sub + "." + net] = ours + "." + short
    names["third_sub_layer.dense_in"] = ff_in
    names["third_sub_layer.dense_out"] = ff_out
    return names


def write_tensors(g, w, mat, prefix, decoder, top_names, skip, where):
    """Every tensor of the state dict `w` under our names: the stem and the encoder blocks after
    `prefix` ("" or "model."), the decoder blocks after decoder = (their prefix, our layer pattern
    over the layer, name and leaf, the block names), the `top_names` (the position table F32) and
    nothing that `skip(name)` passes over; another tensor raises SourceError under `where`."""
    stem, layers = prefix + "encoder.pre_encode.", prefix + "encoder.layers."
    dec_prefix, dec_layer, dec_names = decoder
    for k, a in w.items():
        if skip(k):
            continue
        if k.startswith(stem):
            mat("enc.pre_encode." + k[len(stem):], a)
        elif k.startswith(layers):
            i, rest = k[len(layers):].split(".", 1)
            if rest in ("self_attn.pos_bias_u", "self_attn.pos_bias_v"):
                g.tensor("enc.blocks.%s.attn.%s" % (i, rest.split(".")[1]), a)
                continue
            mod, leaf = rest.rsplit(".", 1)
            if mod not in BLOCK_NAMES:
                raise SourceError(f"{where}: unexpected tensor {k}")
            mat("enc.blocks.%s.%s.%s" % (i, BLOCK_NAMES[mod], leaf), a)
        elif k.startswith(dec_prefix):
            i, rest = k[len(dec_prefix):].split(".", 1)
            mod, leaf = rest.rsplit(".", 1)
            if mod not in dec_names:
                raise SourceError(f"{where}: unexpected tensor {k}")
            mat(dec_layer % (i, dec_names[mod], leaf), a)
        elif k in top_names:
            g.tensor(top_names[k], a, F32) if k.endswith("pos_enc") else mat(top_names[k], a)
        else:
            raise SourceError(f"{where}: unexpected tensor {k}")
