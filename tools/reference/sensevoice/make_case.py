"""The reference case of the sensevoice family: a seeded tiny SenseVoice in its maker's checkpoint
layout, and what the PyTorch network of network.py computes for one clip.

    tools/reference/run tools/reference/sensevoice/make_case.py OUT_DIR

Writes OUT_DIR/checkpoint/ (model.pt, the state dict; am.mvn, the CMVN in Kaldi's nnet text form;
config.yaml with encoder_conf and frontend_conf; tokens.json, the piece list), the input of
`tools/convert sensevoice`, and OUT_DIR/golden.gguf with the clip ("audio"), its filter bank
("frontend.fbank", torchaudio.compliance.kaldi.fbank), the stacked and normalised frames
("frontend.lfr.cmvn"), the named intermediates, the log-probabilities ("ctc.log_probs", automatic
language, ITN on) and their greedy ids ("ctc.ids"), all computed in double precision from the
float32 weights."""
import json
import os
import sys

import numpy as np
import torch

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, ".."))
sys.path.insert(0, os.path.join(here, "..", "..", "converters"))
import network  # noqa: E402
import sanm_network as sanm  # noqa: E402
from gguf_writer import I32, GgufWriter  # noqa: E402

CFG = sanm.TINY_ENCODER
TAGS = ["<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>", "<|nospeech|>", "<|HAPPY|>", "<|SAD|>", "<|NEUTRAL|>",
        "<|Speech|>", "<|BGM|>", "<|withitn|>", "<|woitn|>"]
PIECES = ["<unk>", "<s>", "</s>"] + TAGS + ["\u2581"] + [chr(c) for c in range(ord("a"), ord("z") + 1)] + \
    ["\u2581hello", "\u2581world"]
SAMPLES = 16000  # 1 s: 98 frames, 17 stacked rows


def clip():
    t = np.arange(SAMPLES) / 16000.0
    rng = np.random.default_rng(11)
    x = 0.3 * np.sin(2 * np.pi * 220 * t) + 0.2 * np.sin(2 * np.pi * 1250 * t + 0.5) * (t > 0.4)
    return (x + 0.02 * rng.standard_normal(SAMPLES)).astype(np.float32)


def vector_text(v):
    return "[ " + " ".join(repr(float(x)) for x in v) + " ]"


def write_checkpoint(path, model, shift, scale):
    os.makedirs(path, exist_ok=True)
    torch.save(model.state_dict(), os.path.join(path, "model.pt"))
    n = len(shift)
    with open(os.path.join(path, "am.mvn"), "w", encoding="utf-8") as f:
        f.write(f"<Nnet>\n<Splice> {n} {n}\n[ 0 ]\n")
        f.write(f"<AddShift> {n} {n}\n<LearnRateCoef> 0 {vector_text(shift)}\n")
        f.write(f"<Rescale> {n} {n}\n<LearnRateCoef> 0 {vector_text(scale)}\n</Nnet>\n")
    with open(os.path.join(path, "config.yaml"), "w", encoding="utf-8") as f:
        f.write("# a seeded tiny model for the reference check\n")
        sanm.write_conf_section(f, "encoder_conf", sanm.encoder_conf(CFG) + (("normalize_before", "true"),))
        sanm.write_conf_section(f, "frontend_conf", sanm.frontend_conf(CFG))
    with open(os.path.join(path, "tokens.json"), "w", encoding="utf-8") as f:
        json.dump(PIECES, f, ensure_ascii=False)


def main(out_dir):
    torch.manual_seed(53)
    gen = torch.Generator().manual_seed(5353)
    model = network.SenseVoice(CFG, len(PIECES))
    sanm.randomise(model, gen)
    model.eval()

    audio = clip()
    fbank = sanm.kaldi_fbank(audio, CFG["num_mels"])
    lfr = sanm.stack_lfr(fbank, CFG["lfr_m"], CFG["lfr_n"])
    shift = -(lfr.mean(dim=0) + 0.1 * torch.randn(lfr.shape[1], generator=gen, dtype=torch.float64))
    scale = 1.0 / (lfr.std(dim=0) + 0.5)
    shift, scale = shift.float().double(), scale.float().double()
    write_checkpoint(os.path.join(out_dir, "checkpoint"), model, shift.tolist(), scale.tolist())
    feats = (lfr + shift) * scale
    with torch.no_grad():
        log_probs, taps = model.double()(feats.unsqueeze(0))
    ids = network.greedy(log_probs[0])

    g = GgufWriter()
    g.string("reference.source", "tools/reference/sensevoice/make_case.py")
    g.tensor("audio", audio)
    g.tensor("frontend.fbank", fbank.numpy())
    g.tensor("frontend.lfr.cmvn", feats.numpy())
    for name, t in taps.items():
        g.tensor(name, t[0].numpy())
    g.tensor("ctc.log_probs", log_probs[0].numpy())
    g.tensor("ctc.ids", np.array(ids, dtype=np.int32), I32)
    g.write(os.path.join(out_dir, "golden.gguf"))
    print("frames", fbank.shape[0], "rows", lfr.shape[0], "ids", ids)


if __name__ == "__main__":
    main(sys.argv[1])
