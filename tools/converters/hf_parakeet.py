"""Parakeet from a directory saved by transformers' ParakeetForCTC, ParakeetForRNNT or ParakeetForTDT
(config.json, model.safetensors, optionally tokenizer.json)."""
import json
import os

import numpy as np

import hf_checkpoint
import safetensors_reader
from fastconformer_keys import write_encoder_sizes, write_frontend_keys
from gguf_writer import F16, F32, Q8_0, Q8_0_BLOCK, GgufWriter
from errors import SourceError

MARK = "\u2581"

BLOCK_NAMES = {
    "feed_forward1.linear1": "ff1.linear1", "feed_forward1.linear2": "ff1.linear2",
    "feed_forward2.linear1": "ff2.linear1", "feed_forward2.linear2": "ff2.linear2",
    "norm_feed_forward1": "norm_ff1", "norm_self_att": "norm_attn", "norm_conv": "norm_conv",
    "norm_feed_forward2": "norm_ff2", "norm_out": "norm_out",
    "self_attn.q_proj": "attn.linear_q", "self_attn.k_proj": "attn.linear_k", "self_attn.v_proj": "attn.linear_v",
    "self_attn.o_proj": "attn.linear_out", "self_attn.relative_k_proj": "attn.linear_pos",
    "conv.pointwise_conv1": "conv.pointwise1", "conv.depthwise_conv": "conv.depthwise",
    "conv.pointwise_conv2": "conv.pointwise2", "conv.norm": "conv.bn",
}
STEM_NAMES = {"layers.0": "conv.0", "layers.2": "conv.2", "layers.3": "conv.3", "layers.5": "conv.5",
              "layers.6": "conv.6", "linear": "out"}


def pieces_of(hf_dir, n_pieces):
    """The vocabulary pieces and scores: a Unigram tokenizer.json lists (piece, score) pairs, a BPE one
    maps pieces to ids; without a tokenizer the pieces are placeholders."""
    path = os.path.join(hf_dir, "tokenizer.json")
    if not os.path.exists(path):
        pieces = ["<unk>"] + [MARK + "t%d" % i for i in range(1, n_pieces)]
        return pieces, [-float(i) for i in range(n_pieces)]
    with open(path, encoding="utf-8") as f:
        vocab = json.load(f)["model"]["vocab"]
    if isinstance(vocab, list):
        items = vocab[:n_pieces]
        return [p[0] for p in items], [float(p[1]) for p in items]
    items = sorted(vocab.items(), key=lambda kv: kv[1])[:n_pieces]
    return [p[0] for p in items], [-float(p[1]) for p in items]


def encoder_tensor_name(rest):
    """Our name of a FastConformer encoder tensor that transformers names "encoder." + rest (None for the
    batch norm's counter)."""
    if rest.endswith("num_batches_tracked"):
        return None
    if rest.startswith("subsampling."):
        stem, leaf = rest[len("subsampling."):].rsplit(".", 1)
        if stem not in STEM_NAMES:
            raise SourceError(f"unexpected encoder tensor {rest}")
        return "enc.pre_encode.%s.%s" % (STEM_NAMES[stem], leaf)
    parts = rest.split(".")
    if parts[0] != "layers" or len(parts) < 4:
        raise SourceError(f"unexpected encoder tensor {rest}")
    i, tail = parts[1], ".".join(parts[2:])
    if tail in ("self_attn.bias_u", "self_attn.bias_v"):
        return "enc.blocks.%s.attn.pos_bias_%s" % (i, tail[-1])
    mod, leaf = tail.rsplit(".", 1)
    if mod not in BLOCK_NAMES:
        raise SourceError(f"unexpected encoder tensor {rest}")
    return "enc.blocks.%s.%s.%s" % (i, BLOCK_NAMES[mod], leaf)


def convert(sources, out, matrix_type=F32, variant=None):
    hf_dir = hf_checkpoint.directory(sources, "parakeet")
    heads = {"parakeet_ctc": "ctc", "parakeet_rnnt": "rnnt", "parakeet_tdt": "tdt"}
    cfg = hf_checkpoint.config(hf_dir, heads, "parakeet")
    head = heads[cfg["model_type"]]
    enc = cfg["encoder_config"]
    if enc.get("attention_bias", True) != enc.get("convolution_bias", True):
        raise SourceError(f"{hf_dir}: attention and convolution biases must agree")
    w = {k: v.astype(np.float32) for k, v in safetensors_reader.read_checkpoint(hf_dir).items()}
    g = GgufWriter()
    g.string("general.architecture", "parakeet")
    g.string("stt.variant", variant or "hf-" + head)
    g.strings("general.languages", ["en"])
    p = "stt.parakeet."
    g.string(p + "head_kind", head)
    write_encoder_sizes(g, p, enc, enc["subsampling_factor"])
    g.boolean(p + "encoder.use_bias", enc.get("attention_bias", True))
    g.boolean(p + "encoder.xscaling", enc.get("scale_input", True))
    # transformers' encoder attends to every frame and masks the stem, the convolutions and the attention
    # to the clip's own length (the attention mask of its feature extractor).
    g.string(p + "encoder.att_context_style", "regular")
    g.string(p + "encoder.length_masking", "transformers")
    vocab = cfg["vocab_size"]
    if head != "ctc":
        hidden = cfg["decoder_hidden_size"]
        durations = list(cfg.get("durations", [])) if head == "tdt" else []
        g.u32(p + "predictor.hidden", hidden)
        g.u32(p + "predictor.n_layers", cfg["num_decoder_layers"])
        g.u32(p + "predictor.vocab", vocab)
        g.u32(p + "joint.hidden", hidden)
        g.u32(p + "joint.num_extra_outputs", len(durations))
        g.string(p + "joint.activation", cfg.get("hidden_act", "relu"))
        if head == "tdt":
            g.i32s(p + "tdt.durations", durations)
            g.u32(p + "tdt.max_symbols", cfg.get("max_symbols_per_step", 10))
            # transformers' TDT decoding has no per-frame limit, only the overall budget.
            g.string(p + "tdt.symbol_budget", "global")
    write_frontend_keys(g, hf_checkpoint.preprocessor(hf_dir), enc.get("num_mel_bins", 80), 0.0, pad_mode=False)
    pieces, scores = pieces_of(hf_dir, vocab - 1)  # the blank is the last output
    g.string("tokenizer.ggml.model", "unigram")
    g.strings("tokenizer.ggml.tokens", pieces)
    g.f32s("tokenizer.ggml.scores", scores)
    g.i32s("tokenizer.ggml.token_type", [2 if x == "<unk>" else 1 for x in pieces])
    if "<unk>" in pieces:
        g.u32("tokenizer.ggml.unknown_token_id", pieces.index("<unk>"))

    def mat(name, a):
        if a.ndim < 2 or matrix_type == F32:
            g.tensor(name, a, F32)
        elif matrix_type == Q8_0 and a.ndim == 2 and name.startswith("enc.blocks.") and a.shape[-1] % Q8_0_BLOCK == 0:
            g.tensor(name, a, Q8_0)
        else:  # convolution kernels, the host decoder's matrices and rows that do not split into Q8_0 blocks
            g.tensor(name, a, F16)

    for k, a in w.items():
        if k.endswith("num_batches_tracked"):
            continue
        if k.startswith("encoder."):
            name = encoder_tensor_name(k[len("encoder."):])
            if ".attn.pos_bias_" in name:
                g.tensor(name, a)
            else:
                mat(name, a)
        elif k == "ctc_head.weight":
            mat("head.ctc.weight", a)
        elif k == "ctc_head.bias":
            g.tensor("head.ctc.bias", a)
        elif k == "decoder.embedding.weight":
            mat("pred.embed.weight", a)
        elif k.startswith("decoder.lstm.weight_ih_l"):
            mat("pred.lstm.%s.Wx" % k.rsplit("l", 1)[1], a)
        elif k.startswith("decoder.lstm.weight_hh_l"):
            mat("pred.lstm.%s.Wh" % k.rsplit("l", 1)[1], a)
        elif k.startswith("decoder.lstm.bias_ih_l"):
            n = k.rsplit("l", 1)[1]
            g.tensor("pred.lstm.%s.bias" % n, a + w["decoder.lstm.bias_hh_l" + n])
        elif k.startswith("decoder.lstm.bias_hh_l"):
            continue
        elif k.startswith("decoder.decoder_projector."):
            mat("joint.pred." + k.rsplit(".", 1)[1], a)
        elif k.startswith("encoder_projector."):
            mat("joint.enc." + k.rsplit(".", 1)[1], a)
        elif k.startswith("joint.head."):
            mat("joint.out." + k.rsplit(".", 1)[1], a)
        else:
            raise SourceError(f"{hf_dir}: unexpected tensor {k}")
    g.write(out)
