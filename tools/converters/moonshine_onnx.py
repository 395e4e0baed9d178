"""Moonshine from the maker's ONNX pair (an encoder taking raw 16 kHz samples, a merged decoder with and
without its key/value cache) and a piece list.

The export is dynamically quantised: every matrix product is MatMulInteger over uint8 weights with one
scale and zero point each, whose int32 result is scaled by the product of the activation's and the
weight's scales; the stem convolutions take int8 kernels that the graph scales and offsets; the token
embedding is uint8 read through DequantizeLinear, and the output head is that same embedding. Each
weight is dequantised here as the graph does it ((q - zero point) x scale), so the model file holds the
values the graph multiplies by; the graph's dynamic quantisation of the activations has no counterpart.

The piece list is LLaMA's SentencePiece vocabulary, one piece per line: ids 0 to 31,999 (<unk>, <s>,
</s>, the 256 byte pieces, then the merged pieces); the decoder's further ids up to its logit count are
unused and kept as empty control pieces.
"""

import re

import numpy as np

import gguf_writer as gw
import moonshine_gguf
import onnx_graph
from errors import SourceError

LLAMA_PIECES = 32000
BOS, EOS = 1, 2
LAYER_NORM_EPS = 1e-5
# The graphs compute the rotary angles from the positions without a table; the published tiny
# geometry has 194 decoder positions (a run of up to 48.5 s of audio).
MAX_POSITIONS = 194
OUTPUT_PROJECTIONS = ("o_proj", "dense", "out_proj")


class Graph:
    """One graph of the export with its constants folded, and its nodes by name."""

    def __init__(self, path, graph, outer=None):
        self.path = path
        self.folder = onnx_graph.Folder(graph, outer)
        self.nodes = {n.name: n for n in graph.node}

    def node(self, name):
        return self.nodes.get(name)

    def const(self, name, what):
        v = self.folder.value(name)
        if v is None:
            raise SourceError(f"{self.path}: {what} is not a constant of the graph")
        return v

    def const_input(self, node_name, what):
        """The one constant input of a two-input node (a norm's scale, a bias)."""
        node = self.node(node_name)
        if node is None:
            raise SourceError(f"{self.path}: no node {node_name} ({what})")
        values = [self.folder.value(i) for i in node.input]
        found = [v for v in values if v is not None]
        if len(found) != 1:
            raise SourceError(f"{self.path}: {node_name} has no single constant input ({what})")
        return found[0].astype(np.float32)

    def linear(self, module):
        """The weight of a linear module, [out, in] as the family stores it, from its MatMulInteger (or
        a float MatMul)."""
        q = self.node(module + "/MatMul_quant")
        if q is not None and q.op_type == "MatMulInteger":
            b = self.const(q.input[1], module + " weight")
            zero = self.const(q.input[3], module + " weight zero point") if len(q.input) > 3 and q.input[3] else 0
            scales = self.node(module + "/MatMul_quant_scales_mul")
            if scales is None:
                raise SourceError(f"{self.path}: {module} has no scale product")
            found = [self.folder.value(i) for i in scales.input]
            found = [v for v in found if v is not None]
            if len(found) != 1 or found[0].size != 1:
                raise SourceError(f"{self.path}: {module} has no single per-tensor weight scale")
            w = (b.astype(np.int32) - np.asarray(zero).astype(np.int32)).astype(np.float32) * found[0].astype(np.float32)
            return np.ascontiguousarray(w.T)
        f = self.node(module + "/MatMul")
        if f is not None and f.op_type == "MatMul":
            return np.ascontiguousarray(self.const(f.input[1], module + " weight").astype(np.float32).T)
        raise SourceError(f"{self.path}: no matrix product for {module}")

    def has_bias(self, module):
        return self.node(module + "/Add") is not None

    def output_projection(self, attention):
        for name in OUTPUT_PROJECTIONS:
            if self.node(f"{attention}/{name}/MatMul_quant") or self.node(f"{attention}/{name}/MatMul"):
                return f"{attention}/{name}"
        raise SourceError(f"{self.path}: no output projection in {attention}")

    def layer_count(self, prefix):
        pattern = re.compile(re.escape(prefix) + r"layers\.(\d+)/")
        found = {int(m.group(1)) for n in self.nodes for m in [pattern.match(n)] if m}
        if not found or found != set(range(max(found) + 1)):
            raise SourceError(f"{self.path}: no numbered layers under {prefix}")
        return max(found) + 1

    def layer_norm(self, module):
        """The weight of a weight-only layer norm, after checking its epsilon."""
        eps = self.const_input(module + "/Add", module + " epsilon")
        if eps.size != 1 or abs(float(eps.reshape(-1)[0]) - LAYER_NORM_EPS) > 1e-9:
            raise SourceError(f"{self.path}: {module} has epsilon {eps.reshape(-1)[0]:g}; the family uses 1e-5")
        return self.const_input(module + "/Mul", module + " weight").reshape(-1)


def _rotary(graph, prefix, head_dim):
    """(rotary factor, base) from the inverse frequencies that the graph multiplies the positions by."""
    inv = graph.const(prefix + "rotary_emb/Cast_1_output_0", "the rotary inverse frequencies").reshape(-1)
    rotary = 2 * inv.size
    theta = float(inv[1]) ** (-rotary / 2.0) if inv.size > 1 else 10000.0
    want = theta ** (-np.arange(0, rotary, 2, dtype=np.float64) / rotary)
    if not np.allclose(inv, want, rtol=1e-5) or rotary > head_dim:
        raise SourceError(f"{graph.path}: the rotary frequencies are not a power series over {rotary} dimensions")
    # floor(head_dim x factor), rounded down to even, gives back the rotary width.
    return (rotary + 0.5) / head_dim, round(theta, 3)


def _attention_heads(graph, attention, d_model):
    """(heads, head width) from the shape that the graph splits the key projection into: the last two
    entries of the (batch, -1, heads, width) it reshapes to."""
    reshape = graph.node(attention + "/Reshape")
    concat = graph.folder.producer.get(reshape.input[1]) if reshape is not None else None
    if concat is None or concat.op_type != "Concat" or len(concat.input) != 4:
        raise SourceError(f"{graph.path}: {attention} has no (batch, -1, heads, width) split of its keys")
    heads = int(graph.const(concat.input[2], attention + " head count").reshape(-1)[0])
    head_dim = int(graph.const(concat.input[3], attention + " head width").reshape(-1)[0])
    if heads < 1 or heads * head_dim != d_model:
        raise SourceError(f"{graph.path}: {attention} splits {d_model} into {heads} heads of {head_dim}")
    return heads, head_dim


def _encoder(path):
    model = onnx_graph.load(path)
    names = [i.name for i in model.graph.input]
    if names != ["input_values"] or [o.name for o in model.graph.output] != ["last_hidden_state"]:
        raise SourceError(f"{path}: not a moonshine encoder (inputs {names})")
    g = Graph(path, model.graph)
    t = {}
    stem = []
    for i, conv in enumerate(("/conv1/Conv", "/conv2/Conv", "/conv3/Conv")):
        node = g.node(conv)
        if node is None or node.op_type != "Conv":
            raise SourceError(f"{path}: no stem convolution {conv}")
        kernel = g.const(node.input[1], conv + " kernel").astype(np.float32)
        t[f"enc.conv.{i}.weight"] = kernel
        if i > 0:
            t[f"enc.conv.{i}.bias"] = g.const(node.input[2], conv + " bias").astype(np.float32)
        strides = [a.ints for a in node.attribute if a.name == "strides"]
        stem.append((kernel.shape[0], kernel.shape[2], int(strides[0][0]) if strides else 1))
    norm = g.node("/groupnorm/InstanceNormalization")
    if norm is None:
        raise SourceError(f"{path}: no stem group norm")
    eps = [a.f for a in norm.attribute if a.name == "epsilon"]
    if g.const(norm.input[1], "group norm scale").size != 1:
        raise SourceError(f"{path}: the stem group norm has more than one group")
    t["enc.conv.norm.weight"] = g.const_input("/groupnorm/Mul", "group norm weight").reshape(-1)
    t["enc.conv.norm.bias"] = g.const_input("/groupnorm/Add", "group norm bias").reshape(-1)
    t["enc.final_norm.weight"] = g.layer_norm("/layer_norm")
    d_model = t["enc.final_norm.weight"].size
    layers = g.layer_count("/")
    heads, head_dim = _attention_heads(g, "/layers.0/self_attn", d_model)
    factor, theta = _rotary(g, "/", head_dim)
    for i in range(layers):
        b, a = f"/layers.{i}/", f"/layers.{i}/self_attn"
        t[f"enc.blocks.{i}.norm_attn.weight"] = g.layer_norm(b + "input_layernorm")
        t[f"enc.blocks.{i}.norm_ffn.weight"] = g.layer_norm(b + "post_attention_layernorm")
        for ours, theirs in (("q", a + "/q_proj"), ("k", a + "/k_proj"), ("v", a + "/v_proj"),
                             ("out", g.output_projection(a))):
            if g.has_bias(theirs):
                raise SourceError(f"{path}: {theirs} has a bias; the family's attention has none")
            t[f"enc.blocks.{i}.attn.{ours}.weight"] = g.linear(theirs)
        for fc in ("fc1", "fc2"):
            t[f"enc.blocks.{i}.ffn.{fc}.weight"] = g.linear(b + "mlp/" + fc)
            t[f"enc.blocks.{i}.ffn.{fc}.bias"] = g.const_input(b + f"mlp/{fc}/Add", fc + " bias")
    if not any(n.op_type == "Erf" for n in model.graph.node):
        raise SourceError(f"{path}: the encoder has no exact GELU")
    hp = {"d_model": d_model, "encoder_layers": layers, "encoder_heads": heads,
          "encoder_ffn": t["enc.blocks.0.ffn.fc1.weight"].shape[0], "encoder_activation": "gelu",
          "stem_channels": [s[0] for s in stem], "stem_kernels": [s[1] for s in stem],
          "stem_strides": [s[2] for s in stem], "groupnorm_eps": eps[0] if eps else 1e-5,
          "partial_rotary_factor": factor, "rope_theta": theta}
    return hp, t


def _decoder_branch(path, model):
    """The branch of the merged decoder that computes everything from the encoder output (the one
    without the key/value cache): the one holding the cross-attention key projection."""
    outer = onnx_graph.constants(model.graph)
    probe = "/model/decoder/layers.0/encoder_attn/k_proj/MatMul_quant"
    for graph in onnx_graph.walk_graphs(model.graph):
        if any(n.name == probe for n in graph.node):
            return Graph(path, graph, outer)
    raise SourceError(f"{path}: not a moonshine decoder (no cross-attention key projection)")


def _decoder(path):
    model = onnx_graph.load(path)
    names = [i.name for i in model.graph.input]
    if "input_ids" not in names or "encoder_hidden_states" not in names:
        raise SourceError(f"{path}: not a moonshine decoder (inputs {names[:3]} ...)")
    g = _decoder_branch(path, model)
    m = "/model/decoder/"
    t = {"dec.final_norm.weight": g.layer_norm(m + "norm")}
    head = g.node("/proj_out/MatMul")
    if head is None:
        raise SourceError(f"{path}: no output head")
    embedding = np.ascontiguousarray(g.const(head.input[1], "the output head").astype(np.float32).T)
    gather = g.node(m + "embed_tokens/Gather")
    if gather is None or g.folder.producer.get(head.input[1]) is None:
        raise SourceError(f"{path}: no token embedding")
    # The head must be the embedding table itself (the family ties them).
    table = g.const(gather.input[0], "the token embedding")
    head_source = g.folder.producer[head.input[1]]
    while head_source is not None and head_source.input and head_source.input[0] not in (gather.input[0],):
        head_source = g.folder.producer.get(head_source.input[0])
    if head_source is None or embedding.shape != table.shape:
        raise SourceError(f"{path}: the output head is not the token embedding")
    t["dec.token_embd.weight"] = embedding
    d_model = embedding.shape[1]
    layers = g.layer_count(m)
    heads, head_dim = _attention_heads(g, m + "layers.0/self_attn", d_model)
    factor, theta = _rotary(g, m, head_dim)
    for i in range(layers):
        b = f"{m}layers.{i}/"
        t[f"dec.blocks.{i}.norm_self.weight"] = g.layer_norm(b + "input_layernorm")
        t[f"dec.blocks.{i}.norm_cross.weight"] = g.layer_norm(b + "post_attention_layernorm")
        t[f"dec.blocks.{i}.norm_ffn.weight"] = g.layer_norm(b + "final_layernorm")
        for ours, attention in (("self_attn", b + "self_attn"), ("cross_attn", b + "encoder_attn")):
            for proj, theirs in (("q", attention + "/q_proj"), ("k", attention + "/k_proj"),
                                 ("v", attention + "/v_proj"), ("out", g.output_projection(attention))):
                if g.has_bias(theirs):
                    raise SourceError(f"{path}: {theirs} has a bias; the family's attention has none")
                t[f"dec.blocks.{i}.{ours}.{proj}.weight"] = g.linear(theirs)
        # up_proj holds the value half, then the gate half (SwiGLU), as the family reads fc1.
        t[f"dec.blocks.{i}.ffn.fc1.weight"] = g.linear(b + "mlp/up_proj")
        t[f"dec.blocks.{i}.ffn.fc1.bias"] = g.const_input(b + "mlp/up_proj/Add", "up_proj bias")
        t[f"dec.blocks.{i}.ffn.fc2.weight"] = g.linear(b + "mlp/down_proj")
        t[f"dec.blocks.{i}.ffn.fc2.bias"] = g.const_input(b + "mlp/down_proj/Add", "down_proj bias")
    if g.node(m + "layers.0/mlp/act_fn/Sigmoid") is None:
        raise SourceError(f"{path}: the decoder's feed-forward is not gated by SiLU")
    hp = {"decoder_layers": layers, "decoder_heads": heads, "decoder_ffn": t["dec.blocks.0.ffn.fc2.weight"].shape[1],
          "decoder_activation": "silu", "vocab_size": embedding.shape[0], "d_model": d_model,
          "partial_rotary_factor": factor, "rope_theta": theta}
    return hp, t


def read_pieces(path):
    """The pieces of a piece list: UTF-8 text, one piece per line."""
    try:
        with open(path, encoding="utf-8", newline="\n") as f:
            text = f.read()
    except FileNotFoundError:
        raise SourceError(f"{path}: no such file") from None
    except UnicodeDecodeError:
        raise SourceError(f"{path}: the piece list is not UTF-8 text") from None
    pieces = text.split("\n")
    if pieces and pieces[-1] == "":
        pieces.pop()
    if len(pieces) != LLAMA_PIECES:
        raise SourceError(f"{path}: the piece list has {len(pieces)} pieces; the model's vocabulary has {LLAMA_PIECES}")
    if pieces[0] != "<unk>" or pieces[BOS] != "<s>" or pieces[EOS] != "</s>":
        raise SourceError(f"{path}: the piece list does not begin with <unk>, <s>, </s>")
    return pieces


def convert(sources, out_path, matrix_type=gw.F32, variant=None):
    if len(sources) != 3:
        raise SourceError("moonshine-onnx takes three sources: encoder_model.onnx decoder_model_merged.onnx PIECES.txt")
    enc_path, dec_path, pieces_path = sources
    pieces = read_pieces(pieces_path)
    enc_hp, tensors = _encoder(enc_path)
    dec_hp, dec_tensors = _decoder(dec_path)
    tensors.update(dec_tensors)
    if enc_hp["d_model"] != dec_hp["d_model"]:
        raise SourceError(f"{enc_path}, {dec_path}: encoder width {enc_hp['d_model']} and decoder width "
                          f"{dec_hp['d_model']} differ; not one model")
    for key in ("partial_rotary_factor", "rope_theta"):
        if abs(enc_hp[key] - dec_hp[key]) > 1e-6:
            raise SourceError(f"{enc_path}, {dec_path}: encoder and decoder rotary embeddings differ")
    vocab = dec_hp["vocab_size"]
    if vocab < LLAMA_PIECES:
        raise SourceError(f"{dec_path}: {vocab} logits, fewer than the {LLAMA_PIECES} pieces")
    hp = dict(enc_hp)
    hp.update(dec_hp)
    hp.update({"max_positions": MAX_POSITIONS, "bos": BOS, "eos": EOS, "pad": EOS, "decoder_start": BOS})
    all_pieces = pieces + [""] * (vocab - LLAMA_PIECES)
    types = [1] * vocab
    types[0] = 2
    for i in [BOS, EOS] + list(range(LLAMA_PIECES, vocab)):
        types[i] = 3
    moonshine_gguf.write(out_path, hp, tensors, all_pieces, types, matrix_type, variant or "moonshine-tiny-onnx")
