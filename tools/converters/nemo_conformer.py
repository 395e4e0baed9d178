"""What the converters of NeMo's FastConformer encoder-decoders share: the conformer block's tensor
names and the storage of the matrices."""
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
