"""Cohere ASR from a checkpoint directory in the maker's published layout, which transformers'
CohereAsrForConditionalGeneration also saves (config.json, model.safetensors, preprocessor_config.json
and tokenizer.json when present)."""
import json
import os

import numpy as np

import hf_checkpoint
import safetensors_reader
from fastconformer_keys import write_encoder_sizes, write_frontend_keys
from gguf_writer import F32, GgufWriter
from nemo_conformer import decoder_block_names, matrix_writer, write_tensors
from errors import SourceError

MARK = "\u2581"

DECODER_PREFIX = "model.transf_decoder._decoder.layers."
# After DECODER_PREFIX + "N." -> ours after "dec.blocks.N."
DECODER_NAMES = decoder_block_names(("norm_self", "norm_cross", "norm_ff"), "out", "ff.dense_in", "ff.dense_out")
EMBED = "model.transf_decoder._embedding.token_embedding.weight"
HEAD = "log_softmax.mlp.layer0.weight"
TOP_NAMES = {
    EMBED: "dec.embed.token.weight", "model.transf_decoder._embedding.position_embedding.pos_enc": "dec.embed.pos_enc",
    "model.transf_decoder._embedding.layer_norm.weight": "dec.embed.norm.weight",
    "model.transf_decoder._embedding.layer_norm.bias": "dec.embed.norm.bias",
    "model.transf_decoder._decoder.final_layer_norm.weight": "dec.final_norm.weight",
    "model.transf_decoder._decoder.final_layer_norm.bias": "dec.final_norm.bias",
    "model.encoder_decoder_proj.weight": "enc_dec_proj.weight", "model.encoder_decoder_proj.bias": "enc_dec_proj.bias",
    "log_softmax.mlp.layer0.bias": "head.bias",
}


def pieces_of(hf_dir, n_pieces):
    """One piece per id from tokenizer.json (its vocabulary and its added tokens); ids it does not name
    get placeholders."""
    pieces = ["<unk>"] + [MARK + "t%d" % i for i in range(1, n_pieces)]
    path = os.path.join(hf_dir, "tokenizer.json")
    if not os.path.exists(path):
        return pieces
    try:
        with open(path, encoding="utf-8") as f:
            tok = json.load(f)
        vocab = tok["model"]["vocab"]
    except (OSError, UnicodeDecodeError, json.JSONDecodeError, KeyError, TypeError) as e:
        raise SourceError(f"{path}: not a tokenizer file ({e})") from None
    items = vocab.items() if isinstance(vocab, dict) else [(p[0], i) for i, p in enumerate(vocab)]
    for piece, i in list(items) + [(t["content"], t["id"]) for t in tok.get("added_tokens", [])]:
        if isinstance(i, int) and 0 <= i < n_pieces:
            pieces[i] = piece
    return pieces


def token_type(piece):
    if piece == "<unk>":
        return 2
    if piece.startswith("<") and piece.endswith(">") and len(piece) > 2:
        return 3
    return 1


def check_geometry(hf_dir, cfg, enc):
    if enc.get("scale_input", False):
        raise SourceError(f"{hf_dir}: the encoder scales its input; the cohere family does not")
    if enc.get("subsampling_factor", 8) != 8 or enc.get("num_mel_bins", 128) != 128:
        raise SourceError(f"{hf_dir}: only an 8-fold stem over 128 mel bins is supported")
    if not (enc.get("attention_bias", True) and enc.get("convolution_bias", True) and cfg.get("attention_bias", True)):
        raise SourceError(f"{hf_dir}: every encoder and decoder bias must be present")
    heads = cfg["num_attention_heads"]
    if cfg.get("num_key_value_heads", heads) not in (None, heads):
        raise SourceError(f"{hf_dir}: grouped key/value heads are not supported")


def write_keys(g, cfg, enc, pre, variant):
    g.string("general.architecture", "cohere_asr")
    g.string("stt.variant", variant or "hf-cohere-asr")
    p = "stt.cohere."
    write_encoder_sizes(g, p, enc, enc.get("subsampling_factor", 8))
    g.boolean(p + "encoder.use_bias", True)
    g.u32(p + "decoder.n_layers", cfg["num_hidden_layers"])
    g.u32(p + "decoder.hidden_size", cfg["hidden_size"])
    g.u32(p + "decoder.n_heads", cfg["num_attention_heads"])
    g.u32(p + "decoder.inner_size", cfg["intermediate_size"])
    g.u32(p + "decoder.max_seq_len", cfg["max_position_embeddings"])
    g.string(p + "decoder.activation", cfg.get("hidden_act", "relu"))
    start = cfg.get("decoder_start_token_id")
    g.u32(p + "decoder_start_token_id", start if start is not None else cfg.get("bos_token_id", 0))
    g.boolean(p + "head.log_softmax", True)
    g.boolean(p + "head.tied_weights", True)
    write_frontend_keys(g, pre, 128, pre.get("dither", 1e-5))


def convert(sources, out, matrix_type=F32, variant=None):
    hf_dir = hf_checkpoint.directory(sources, "cohere_asr")
    cfg = hf_checkpoint.config(hf_dir, ("cohere_asr",), "cohere_asr")
    enc = cfg.get("encoder_config") or {}
    check_geometry(hf_dir, cfg, enc)
    w = {k: v.astype(np.float32) for k, v in safetensors_reader.read_checkpoint(hf_dir).items()}
    embed, head = w.get(EMBED), w.get(HEAD)
    if embed is None or head is None:
        raise SourceError(f"{hf_dir}: the checkpoint has no token embedding or output head")
    if head.shape != embed.shape or not np.array_equal(head, embed):
        raise SourceError(f"{hf_dir}: the output head differs from the token embedding; the family ties them")
    pre = hf_checkpoint.preprocessor(hf_dir)
    g = GgufWriter()
    write_keys(g, cfg, enc, pre, variant)
    vocab = embed.shape[0]
    pieces = pieces_of(hf_dir, vocab)
    eos = cfg.get("eos_token_id")
    if not isinstance(eos, int) or not 0 <= eos < vocab:
        raise SourceError(f"{hf_dir}: eos_token_id {eos} is not a token of the vocabulary ({vocab} pieces)")
    g.string("tokenizer.ggml.model", "bpe")
    g.strings("tokenizer.ggml.tokens", pieces)
    g.f32s("tokenizer.ggml.scores", [-float(i) for i in range(vocab)])
    g.i32s("tokenizer.ggml.token_type", [token_type(x) for x in pieces])
    g.u32("tokenizer.ggml.eos_token_id", eos)
    bos = cfg.get("bos_token_id")
    if isinstance(bos, int) and 0 <= bos < vocab:
        g.u32("tokenizer.ggml.bos_token_id", bos)
    if "<unk>" in pieces:
        g.u32("tokenizer.ggml.unknown_token_id", pieces.index("<unk>"))

    mat = matrix_writer(g, matrix_type)

    write_tensors(g, w, mat, "model.", (DECODER_PREFIX, "dec.blocks.%s.%s.%s", DECODER_NAMES), TOP_NAMES,
                  lambda k: k.endswith("num_batches_tracked") or k == HEAD, hf_dir)
    g.write(out)
