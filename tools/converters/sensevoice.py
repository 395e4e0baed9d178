"""Converts a SenseVoice recogniser in its maker's checkpoint layout into a sensevoice model file.

    tools/convert sensevoice SOURCE_DIR OUT.gguf [--type f32|f16|q8_0] [--variant NAME]

SOURCE_DIR holds model.pt (the PyTorch state dict: "embed.weight", the SAN-M encoder under
"encoder.", the CTC head "ctc.ctc_lo.*"), am.mvn (the CMVN as Kaldi nnet text: the <AddShift> and
<Rescale> vectors), config.yaml (encoder_conf.attention_heads and the front end of frontend_conf)
and tokens.json (the piece list; "<unk>" is the blank, "<s>", "</s>" and "<|...|>" tags are control
pieces). The encoder's other sizes come from the weight shapes; the prefix-table rows of the
languages and of text normalisation are the maker's fixed ones. --type stores the matrices as F16
or Q8_0 (Q8_0 where a row splits into 32-value blocks, else F16), the FSMN kernels as F16 with
either, everything else F32."""
import json
import os
import re
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sanm_checkpoint as sc  # noqa: E402
from errors import SourceError  # noqa: E402
from gguf_writer import F32, GgufWriter  # noqa: E402

SPECIAL = (("lang_auto", 0), ("lang_zh", 3), ("lang_en", 4), ("lang_yue", 7), ("lang_ja", 11), ("lang_ko", 12),
           ("lang_nospeech", 13), ("withitn", 14), ("woitn", 15))
LANGUAGES = ("zh", "en", "yue", "ja", "ko")


def read_mvn(path):
    """The <AddShift> and <Rescale> vectors of a Kaldi nnet text file."""
    if not os.path.isfile(path):
        raise SourceError(f"{os.path.dirname(path)} has no am.mvn")
    with open(path, encoding="utf-8") as f:
        text = f.read()

    def vector(tag):
        m = re.search(re.escape(tag) + r"[^\[]*\[([^\]]*)\]", text)
        if not m:
            raise SourceError(f"{path}: no {tag} vector")
        try:
            return np.array([float(v) for v in m.group(1).split()], dtype=np.float64)
        except ValueError:
            raise SourceError(f"{path}: the {tag} vector is not numbers") from None

    return vector("<AddShift>"), vector("<Rescale>")


def read_pieces(path):
    if not os.path.isfile(path):
        raise SourceError(f"{os.path.dirname(path)} has no tokens.json")
    with open(path, encoding="utf-8") as f:
        pieces = json.load(f)
    if not isinstance(pieces, list) or not pieces or not all(isinstance(p, str) for p in pieces):
        raise SourceError(f"{path} is not a list of pieces")
    return pieces


def piece_type(p):
    if p == "<unk>":
        return 2
    if p in ("<s>", "</s>") or (p.startswith("<|") and p.endswith("|>")):
        return 3
    return 1


def convert(sources, out, matrix_type, variant):
    if len(sources) != 1 or not os.path.isdir(sources[0]) or not os.path.isfile(os.path.join(sources[0], "model.pt")):
        raise SourceError(f"{sources[0] if sources else '(none)'} is not a SenseVoice checkpoint directory "
                          "(no model.pt)")
    src = sources[0]
    state = sc.load_checkpoint(os.path.join(src, "model.pt"))
    sections = sc.read_config(os.path.join(src, "config.yaml"))
    shift, scale = read_mvn(os.path.join(src, "am.mvn"))
    pieces = read_pieces(os.path.join(src, "tokens.json"))
    enc = sc.Encoder(state, os.path.join(src, "model.pt"))
    if "embed.weight" not in state:
        raise SourceError(f"{src}/model.pt: tensor embed.weight missing")
    embed = state["embed.weight"].astype(np.float64)
    head_w = state.get("ctc.ctc_lo.weight")
    head_b = state.get("ctc.ctc_lo.bias")
    if head_w is None or head_b is None:
        raise SourceError(f"{src}/model.pt: tensor ctc.ctc_lo.weight or ctc.ctc_lo.bias missing")
    if embed.shape != (16, enc.d_input):
        raise SourceError(f"{src}/model.pt: embed.weight is {embed.shape}, expected (16, {enc.d_input})")
    if head_w.shape != (len(pieces), enc.d_model):
        raise SourceError(f"{src}/model.pt: ctc.ctc_lo.weight is {head_w.shape}, expected "
                          f"({len(pieces)}, {enc.d_model}) for the {len(pieces)} pieces of tokens.json")
    if shift.shape != (enc.d_input,) or scale.shape != (enc.d_input,):
        raise SourceError(f"{src}/am.mvn: CMVN vectors of {shift.shape[0]} and {scale.shape[0]} values, expected "
                          f"{enc.d_input}")

    g = GgufWriter()
    g.string("general.architecture", "sensevoice")
    if variant:
        g.string("stt.variant", variant)
    g.strings("general.languages", LANGUAGES)
    sc.encoder_keys(g, "sensevoice", enc, sc.config_int(sections, "encoder_conf", "attention_heads"),
                    sc.config_int(sections, "encoder_conf", "sanm_shfit", 0))
    for key, row in SPECIAL:
        g.u32("stt.sensevoice.special." + key, row)
    sc.frontend_keys(g, sections, "per_feature")
    g.string("tokenizer.ggml.model", "unigram")
    g.strings("tokenizer.ggml.tokens", pieces)
    g.f32s("tokenizer.ggml.scores", [0.0] * len(pieces))
    g.i32s("tokenizer.ggml.token_type", [piece_type(p) for p in pieces])
    g.u32("tokenizer.ggml.unknown_token_id", pieces.index("<unk>") if "<unk>" in pieces else 0)
    for key, piece in (("tokenizer.ggml.bos_token_id", "<s>"), ("tokenizer.ggml.eos_token_id", "</s>")):
        if piece in pieces:
            g.u32(key, pieces.index(piece))

    def put(name, a, kind=F32):
        sc.store(g, name, a, kind)

    put("frontend.cmvn.shift", shift)
    put("frontend.cmvn.scale", scale)
    put("enc.embed.weight", embed)
    enc.write(put, matrix_type)
    put("ctc.head.weight", head_w, matrix_type)
    put("ctc.head.bias", head_b)
    g.write(out)
