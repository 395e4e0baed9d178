"""Canary from the maker's NeMo checkpoint: a .nemo archive (a tar file) or the directory it unpacks
to, holding model_config.yaml, model_weights.ckpt (a torch.save state dict) and the SentencePiece
tokenizer model(s) the config names. The sizes come from the weight shapes; the config gives the
decoder's head count and activation, the encoder's position limit and input scaling, the prompt
format, the tokenizer layout (one SentencePiece model, or one per language after the special
tokens' model) and the front end. --type stores the matrices as F16 or Q8_0 (Q8_0 where a row
splits into 32-value blocks, else F16), everything else F32."""
import os
import re
import struct
import tarfile
import tempfile

import numpy as np

from errors import SourceError
from gguf_writer import F32, GgufWriter
from nemo_conformer import decoder_block_names, matrix_writer, write_tensors
from torch_checkpoint import CheckpointError, load_state_dict

DECODER_PREFIX = "transf_decoder._decoder.layers."
# After DECODER_PREFIX + "N." -> ours after "dec.layer.N."
DECODER_NAMES = decoder_block_names(("norm1", "norm2", "norm3"), "o", "ffn.up", "ffn.down")
EMBED = "transf_decoder._embedding.token_embedding.weight"
TOP_NAMES = {
    EMBED: "dec.embed.token.weight", "transf_decoder._embedding.position_embedding.pos_enc": "dec.embed.pos_enc",
    "transf_decoder._embedding.layer_norm.weight": "dec.embed.norm.weight",
    "transf_decoder._embedding.layer_norm.bias": "dec.embed.norm.bias",
    "transf_decoder._decoder.final_layer_norm.weight": "dec.norm.weight",
    "transf_decoder._decoder.final_layer_norm.bias": "dec.norm.bias",
    "log_softmax.mlp.layer0.weight": "dec.head.weight", "log_softmax.mlp.layer0.bias": "dec.head.bias",
    "encoder_decoder_proj.weight": "enc.proj.weight", "encoder_decoder_proj.bias": "enc.proj.bias",
}
STEM_PREFIX = "encoder.pre_encode."
SPECIALS = ("startoftranscript", "endoftext", "pad", "startofcontext", "nospeech", "pnc", "nopnc", "itn", "noitn",
            "timestamp", "notimestamp", "diarize", "nodiarize", "spkchange", "audioseparator", "transcribe",
            "translate")
REQUIRED_SPECIALS = ("startoftranscript", "endoftext", "pad")
LANG_PIECE = re.compile(r"^<\|([a-z]{2,3}(?:-[A-Za-z]{2,4})?)\|>$")


def read_yaml_scalars(path):
    """The scalar values of a YAML file's nested mappings as "a.b.c" -> text (block lists and flow
    collections are skipped); enough for the keys this conversion reads."""
    values, stack = {}, []
    try:
        lines = open(path, encoding="utf-8").read().splitlines()
    except (OSError, UnicodeDecodeError) as e:
        raise SourceError(f"{path}: cannot be read ({e})") from None
    for line in lines:
        body = line.split(" #", 1)[0].rstrip()
        if not body.strip() or body.lstrip().startswith(("#", "-")):
            continue
        m = re.match(r"^(\s*)([^:\s][^:]*?)\s*:(?:\s+(.*))?$", body)
        if m is None:
            continue
        indent, key, value = len(m.group(1)), m.group(2).strip("'\""), m.group(3)
        while stack and stack[-1][0] >= indent:
            stack.pop()
        path_key = ".".join([k for _, k in stack] + [key])
        if value is None or value == "":
            stack.append((indent, key))
        else:
            values[path_key] = value.strip().strip("'\"")
    return values


def config_value(cfg, keys, default=None, kind=str):
    for k in keys:
        if k in cfg and cfg[k] not in ("null", "~", "None"):
            text = cfg[k]
            try:
                if kind is bool:
                    return text.lower() in ("true", "yes", "1")
                return kind(float(text)) if kind is int else kind(text)
            except ValueError:
                raise SourceError(f"model_config.yaml: {k} is not a {kind.__name__} ({text!r})") from None
    return default


def read_sentencepiece(path):
    """(piece, score, type) of each entry of a SentencePiece model file (its protobuf's field 1), and
    the model type of its trainer spec ("unigram" or "bpe", the default)."""
    try:
        data = open(path, "rb").read()
    except OSError as e:
        raise SourceError(f"{path}: cannot be read ({e})") from None

    def varint(buf, i):
        shift = value = 0
        while True:
            if i >= len(buf):
                raise SourceError(f"{path}: truncated SentencePiece model")
            b = buf[i]
            i += 1
            value |= (b & 0x7F) << shift
            if not b & 0x80:
                return value, i
            shift += 7

    def fields(buf):
        i = 0
        while i < len(buf):
            key, i = varint(buf, i)
            field, wire = key >> 3, key & 7
            if wire == 0:
                v, i = varint(buf, i)
            elif wire == 1:
                v, i = buf[i:i + 8], i + 8
            elif wire == 2:
                n, i = varint(buf, i)
                v, i = buf[i:i + n], i + n
            elif wire == 5:
                v, i = buf[i:i + 4], i + 4
            else:
                raise SourceError(f"{path}: not a SentencePiece model (wire type {wire})")
            if i > len(buf):
                raise SourceError(f"{path}: truncated SentencePiece model")
            yield field, wire, v

    out, kind_name = [], "bpe"
    for field, wire, v in fields(data):
        if field == 2 and wire == 2:  # trainer spec: model_type is its field 3 (1 unigram, 2 BPE)
            for f, w, x in fields(v):
                if f == 3 and w == 0:
                    kind_name = "unigram" if x == 1 else "bpe"
        if field != 1 or wire != 2:
            continue
        piece, score, kind = None, 0.0, 1
        for f, w, x in fields(v):
            if f == 1 and w == 2:
                piece = x.decode("utf-8", "replace")
            elif f == 2 and w == 5:
                score = struct.unpack("<f", x)[0]
            elif f == 3 and w == 0:
                kind = x
        if piece is None:
            raise SourceError(f"{path}: a SentencePiece entry has no piece")
        out.append((piece, score, kind))
    if not out:
        raise SourceError(f"{path}: no pieces (not a SentencePiece model)")
    return out, kind_name


def artifact(src, ref):
    """A file the config names ("nemo:NAME" or a path): looked up by its base name in the source."""
    name = os.path.basename(ref[5:] if ref.startswith("nemo:") else ref)
    # The archive stores artifacts under their name, or with a hash prefix ("<hash>_<name>").
    for f in sorted(os.listdir(src)):
        if (f == name or f.endswith("_" + name)) and os.path.isfile(os.path.join(src, f)):
            return os.path.join(src, f)
    raise SourceError(f"{src}: the tokenizer file {ref} named by model_config.yaml is missing")


def tokenizer(src, cfg):
    """Pieces, scores and token types, the SentencePiece model type, and the per-language lists
    (codes, offsets, sizes) of an aggregate tokenizer."""
    kind = config_value(cfg, ["tokenizer.type"], "bpe")
    if kind != "agg":
        ref = config_value(cfg, ["tokenizer.model_path", "tokenizer.model"], None)
        path = artifact(src, ref) if ref else artifact(src, "tokenizer.model")
        entries, model = read_sentencepiece(path)
        return entries, model, [], [], []
    langs = []
    for k in cfg:
        m = re.match(r"^tokenizer\.langs\.([^.]+)\.(model_path|dir)$", k)
        if m and m.group(1) not in langs:
            langs.append(m.group(1))
    if not langs:
        raise SourceError("model_config.yaml: an aggregate tokenizer without languages")
    entries, model, codes, offsets, sizes = [], "bpe", [], [], []
    for code in langs:
        ref = cfg.get(f"tokenizer.langs.{code}.model_path") or cfg.get(f"tokenizer.langs.{code}.dir") + "/tokenizer.model"
        part, model = read_sentencepiece(artifact(src, ref))
        if code != "spl_tokens":
            codes.append(code)
            offsets.append(len(entries))
            sizes.append(len(part))
        entries += part
    return entries, model, codes, offsets, sizes


def unpack(source, tmp):
    if os.path.isdir(source):
        return source
    if not tarfile.is_tarfile(source):
        raise SourceError(f"{source}: neither a .nemo archive nor its unpacked directory")
    with tarfile.open(source) as t:
        members = [m for m in t.getmembers() if m.isfile() and not os.path.isabs(m.name) and ".." not in m.name.split("/")]
        for m in members:
            t.extract(m, tmp, set_attrs=False)
    return tmp


def find(src, name):
    path = os.path.join(src, name)
    if not os.path.isfile(path):
        raise SourceError(f"{src}: no {name} (not a NeMo checkpoint)")
    return path


def layer_count(w, prefix):
    n = 0
    while any(k.startswith(f"{prefix}{n}.") for k in w):
        n += 1
    return n


def write_keys(g, cfg, w, variant, n_enc, n_dec, specials, langs):
    embed = w[EMBED]
    g.string("general.architecture", "canary")
    g.string("stt.variant", variant or "nemo-canary")
    p = "stt.canary."
    g.u32(p + "encoder.n_layers", n_enc)
    g.u32(p + "encoder.d_model", w[STEM_PREFIX + "out.weight"].shape[0])
    g.u32(p + "encoder.n_heads", w["encoder.layers.0.self_attn.pos_bias_u"].shape[0])
    g.u32(p + "encoder.d_ff", w["encoder.layers.0.feed_forward1.linear1.weight"].shape[0])
    g.u32(p + "encoder.conv_kernel", w["encoder.layers.0.conv.depthwise_conv.weight"].shape[-1])
    g.u32(p + "encoder.subsampling_factor", config_value(cfg, ["encoder.subsampling_factor"], 8, int))
    g.u32(p + "encoder.subsampling_channels", w[STEM_PREFIX + "conv.0.weight"].shape[0])
    g.u32(p + "encoder.pos_emb_max_len", config_value(cfg, ["encoder.pos_emb_max_len"], 5000, int))
    g.boolean(p + "encoder.use_bias", True)
    g.boolean(p + "encoder.xscaling", config_value(cfg, ["encoder.xscaling"], True, bool))
    g.u32(p + "decoder.n_layers", n_dec)
    g.u32(p + "decoder.d_model", embed.shape[1])
    heads = config_value(cfg, ["transf_decoder.config_dict.num_attention_heads", "transf_decoder.num_attention_heads"],
                         None, int)
    if heads is None:
        raise SourceError("model_config.yaml: transf_decoder's num_attention_heads is missing")
    g.u32(p + "decoder.n_heads", heads)
    g.u32(p + "decoder.d_ff", w[DECODER_PREFIX + "0.third_sub_layer.dense_in.weight"].shape[0])
    g.u32(p + "decoder.max_position", w["transf_decoder._embedding.position_embedding.pos_enc"].shape[0])
    g.u32(p + "decoder.vocab_size", embed.shape[0])
    act = config_value(cfg, ["transf_decoder.config_dict.hidden_act", "transf_decoder.hidden_act"], "relu")
    g.string(p + "decoder.activation", act)
    g.boolean(p + "decoder.pre_ln", True)
    g.boolean(p + "decoder.learn_positional_encodings", config_value(
        cfg, ["transf_decoder.config_dict.learn_positional_encodings"], False, bool))
    g.boolean(p + "decoder.encoder_decoder_proj", "encoder_decoder_proj.weight" in w)
    g.string(p + "tokenizer.prompt_format", config_value(cfg, ["prompt_format"], "canary"))
    for name, i in specials.items():
        g.u32(p + "special." + name + "_id", i)
    for code, i in langs.items():
        g.u32(p + "special.lang." + code + "_id", i)
    g.strings("general.languages", list(langs))
    rate = config_value(cfg, ["preprocessor.sample_rate", "sample_rate"], 16000, int)
    g.string("stt.frontend.type", "mel")
    g.u32("stt.frontend.num_mels", config_value(cfg, ["preprocessor.features"], 128, int))
    g.u32("stt.frontend.sample_rate", rate)
    g.u32("stt.frontend.n_fft", config_value(cfg, ["preprocessor.n_fft"], 512, int))
    g.u32("stt.frontend.win_length", round(config_value(cfg, ["preprocessor.window_size"], 0.025, float) * rate))
    g.u32("stt.frontend.hop_length", round(config_value(cfg, ["preprocessor.window_stride"], 0.01, float) * rate))
    g.string("stt.frontend.window", config_value(cfg, ["preprocessor.window"], "hann"))
    g.string("stt.frontend.normalize", config_value(cfg, ["preprocessor.normalize"], "per_feature"))
    g.f32("stt.frontend.dither", config_value(cfg, ["preprocessor.dither"], 1e-5, float))
    g.f32("stt.frontend.pre_emphasis", config_value(cfg, ["preprocessor.preemph"], 0.97, float))
    g.f32("stt.frontend.f_min", config_value(cfg, ["preprocessor.lowfreq"], 0.0, float))
    g.f32("stt.frontend.f_max", config_value(cfg, ["preprocessor.highfreq"], rate / 2.0, float))
    g.string("stt.frontend.pad_mode", "constant")


def convert(sources, out, matrix_type=F32, variant=None):
    if len(sources) != 1:
        raise SourceError("canary takes one source: the .nemo archive or its unpacked directory")
    with tempfile.TemporaryDirectory() as tmp:
        src = unpack(sources[0], tmp)
        cfg = read_yaml_scalars(find(src, "model_config.yaml"))
        try:
            w = {k: v.astype(np.float32) for k, v in load_state_dict(find(src, "model_weights.ckpt")).items()
                 if v.dtype != np.int64}
        except CheckpointError as e:
            raise SourceError(str(e)) from None
        entries, model, codes, offsets, sizes = tokenizer(src, cfg)
        convert_weights(w, cfg, (entries, model, codes, offsets, sizes), out, matrix_type, variant)


def convert_weights(w, cfg, vocabulary, out, matrix_type, variant):
    entries, model, codes, offsets, sizes = vocabulary
    for k in (EMBED, STEM_PREFIX + "out.weight", "encoder.layers.0.self_attn.pos_bias_u",
              DECODER_PREFIX + "0.third_sub_layer.dense_in.weight", "log_softmax.mlp.layer0.weight"):
        if k not in w:
            raise SourceError(f"model_weights.ckpt: no {k} (not a canary checkpoint)")
    pieces = [e[0] for e in entries]
    vocab = w[EMBED].shape[0]
    if len(pieces) != vocab:
        raise SourceError(f"the tokenizer has {len(pieces)} pieces, the embedding {vocab} rows")
    index = {p: i for i, p in enumerate(pieces)}
    specials = {s: index[f"<|{s}|>"] for s in SPECIALS if f"<|{s}|>" in index}
    if "pad" not in specials and "<pad>" in index:
        specials["pad"] = index["<pad>"]
    missing = [s for s in REQUIRED_SPECIALS if s not in specials]
    if missing:
        raise SourceError("the tokenizer lacks the special pieces " + ", ".join(f"<|{s}|>" for s in missing))
    langs = {m.group(1): i for i, p in enumerate(pieces) if (m := LANG_PIECE.match(p)) and m.group(1) not in SPECIALS}
    g = GgufWriter()
    write_keys(g, cfg, w, variant, layer_count(w, "encoder.layers."), layer_count(w, DECODER_PREFIX), specials, langs)
    g.boolean("stt.canary.tokenizer.single_sp", not codes)
    if codes:
        g.strings("stt.canary.tokenizer.lang_codes", codes)
        g.i32s("stt.canary.tokenizer.lang_offsets", offsets)
        g.i32s("stt.canary.tokenizer.lang_sizes", sizes)
    g.string("tokenizer.ggml.model", model)
    g.strings("tokenizer.ggml.tokens", pieces)
    g.f32s("tokenizer.ggml.scores", [float(e[1]) for e in entries])
    # SentencePiece types: 1 normal, 2 unknown, 3 control, 4 user-defined, 5 unused, 6 byte.
    g.i32s("tokenizer.ggml.token_type", [3 if LANG_PIECE.match(e[0]) or e[0].startswith("<|") else int(e[2])
                                         for e in entries])
    g.u32("tokenizer.ggml.eos_token_id", specials["endoftext"])
    if "startoftranscript" in specials:
        g.u32("tokenizer.ggml.bos_token_id", specials["startoftranscript"])
    unk = [i for i, e in enumerate(entries) if e[2] == 2]
    if unk:
        g.u32("tokenizer.ggml.unknown_token_id", unk[0])

    mat = matrix_writer(g, matrix_type)

    # The front end's own tables are rebuilt from its settings.
    write_tensors(g, w, mat, "", (DECODER_PREFIX, "dec.layer.%s.%s.%s", DECODER_NAMES), TOP_NAMES,
                  lambda k: k.startswith("preprocessor.") or k.startswith("spec_augment"), "model_weights.ckpt")
    g.write(out)
