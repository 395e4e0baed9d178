"""Converts an ECAPA-TDNN spoken-language classifier in its maker's checkpoint layout into an
ecapa_tdnn model file.

    tools/convert ecapa_tdnn SOURCE_DIR OUT.gguf [--type f32|f16|q8_0] [--variant NAME]

SOURCE_DIR holds embedding_model.ckpt and classifier.ckpt (PyTorch state dicts), label_encoder.txt
(lines "'<code>: <name>' => <index>") and hyperparams.yaml (read for "n_mels", "sample_rate" and the
"dilations" list only). The network's other sizes come from the weight shapes. Batch norms that follow
a product are folded into it (the pooling norm into "fc", the classifier's two norms into "cls.l1"
and "cls.out"); those that follow a ReLU stay as per-channel scale and shift. --type stores the
matrix weights as F16 or Q8_0 (Q8_0 where a row splits into 32-value blocks, else F16); the
convolution kernels are F32 or F16, everything per channel F32.

The front end is the maker's: 16 kHz, 25 ms periodic Hamming windows every 10 ms (n_fft 400), a
centred zero-padded transform, triangular mel filters from 0 to 8 kHz, 10 log10 floored at 1e-10,
80 dB below the clip's peak, minus each band's mean."""
import argparse
import os
import re
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from errors import SourceError  # noqa: E402
from gguf_writer import F16, F32, Q8_0, GgufWriter  # noqa: E402
from torch_checkpoint import CheckpointError, checked_tensor, load_state_dict  # noqa: E402

N_FFT, WIN_LENGTH, HOP_LENGTH = 400, 400, 160
LOG_CLAMP_MIN, TOP_DB = 1e-10, 80.0
BN_EPS, ASP_EPS, LEAKY_SLOPE = 1e-5, 1e-12, 0.01
RES2_SCALE = 8


def hz_to_mel(hz):
    return 2595.0 * np.log10(1.0 + hz / 700.0)


def mel_to_hz(mel):
    return 700.0 * (10.0 ** (mel / 2595.0) - 1.0)


def filterbank(n_mels, n_fft, sample_rate=16000, f_min=0.0, f_max=8000.0):
    """Triangular filters (peak 1) centred at n_mels points evenly spaced on the mel scale strictly
    inside [f_min, f_max]; (n_mels, n_fft / 2 + 1)."""
    points = mel_to_hz(np.linspace(hz_to_mel(f_min), hz_to_mel(f_max), n_mels + 2))
    freqs = np.arange(n_fft // 2 + 1) * sample_rate / n_fft
    lo, mid, hi = points[:-2, None], points[1:-1, None], points[2:, None]
    rise = (freqs[None, :] - lo) / (mid - lo)
    fall = (hi - freqs[None, :]) / (hi - mid)
    return np.maximum(0.0, np.minimum(rise, fall)).astype(np.float32)


def read_labels(path):
    """Codes and names in index order from the label encoder's "'code: name' => index" lines."""
    entries = {}
    pattern = re.compile(r"^'(.*)'\s*=>\s*(-?\d+)\s*$")
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("=") or not line.strip():
                break
            m = pattern.match(line)
            if not m:
                raise SourceError(f"{path}: unreadable line {line!r}")
            label, index = m.group(1), int(m.group(2))
            if index in entries:
                raise SourceError(f"{path}: index {index} given twice")
            entries[index] = label
    if not entries or sorted(entries) != list(range(len(entries))):
        raise SourceError(f"{path}: the indices are not 0 .. n-1")
    codes, names = [], []
    for i in range(len(entries)):
        code, _, name = entries[i].partition(":")
        codes.append(code.strip())
        names.append(name.strip() or code.strip())
    return codes, names


def read_hyperparams(path):
    """The few scalar and list keys the conversion needs, with "!ref <key>" resolved."""
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^\s*(n_mels|sample_rate|dilations)\s*:\s*([^#]*)", line)
            if m and m.group(1) not in values:
                values[m.group(1)] = m.group(2).strip()
    out = {}
    for key, text in values.items():
        ref = re.fullmatch(r"!ref\s*<(\w+)>", text)
        if ref:
            text = values.get(ref.group(1), "")
        try:
            if text.startswith("["):
                out[key] = [int(v) for v in text.strip("[]").split(",")]
            else:
                out[key] = int(text)
        except ValueError:
            raise SourceError(f"{path}: {key} is not a number or a list of numbers ({text!r})") from None
    return out


class Weights:
    def __init__(self, state, source):
        self.state, self.source = state, source

    def get(self, name, ndim=None):
        return checked_tensor(self.state, name, self.source, ndim)

    def bn(self, prefix):
        """The eval-mode batch norm as a per-channel scale and shift."""
        g, b = self.get(prefix + ".weight", 1), self.get(prefix + ".bias", 1)
        mean, var = self.get(prefix + ".running_mean", 1), self.get(prefix + ".running_var", 1)
        scale = g / np.sqrt(var + BN_EPS)
        return scale, b - mean * scale


def fold_input_bn(w, b, scale, shift):
    """W x (scale * x + shift) + b as W' x + b'."""
    return w * scale[None, :], b + w @ shift


def check(cond, message):
    if not cond:
        raise SourceError(message)


def convert(sources, out, matrix_type=F32, variant=None):
    if len(sources) != 1:
        raise SourceError("give one checkpoint directory")
    src = sources[0]
    for f in ("embedding_model.ckpt", "classifier.ckpt", "label_encoder.txt", "hyperparams.yaml"):
        check(os.path.isfile(os.path.join(src, f)), f"{src} is not an ECAPA-TDNN checkpoint directory (no {f})")
    try:
        emb = Weights(load_state_dict(os.path.join(src, "embedding_model.ckpt")), "embedding_model.ckpt")
        cls = Weights(load_state_dict(os.path.join(src, "classifier.ckpt")), "classifier.ckpt")
    except CheckpointError as e:
        raise SourceError(str(e)) from None
    codes, names = read_labels(os.path.join(src, "label_encoder.txt"))
    hp = read_hyperparams(os.path.join(src, "hyperparams.yaml"))
    check("dilations" in hp and len(hp["dilations"]) == 5, "hyperparams.yaml: dilations must list 5 values")
    dilations = hp["dilations"]
    check(hp.get("sample_rate", 16000) == 16000, "hyperparams.yaml: only 16 kHz models are converted")

    w0 = emb.get("blocks.0.conv.conv.weight", 3)
    c, n_mels, k0 = w0.shape
    check(hp.get("n_mels", n_mels) == n_mels, f"hyperparams.yaml: n_mels {hp.get('n_mels')} but the first layer "
                                              f"takes {n_mels}")
    check(c % RES2_SCALE == 0, f"block width {c} is not a multiple of {RES2_SCALE}")
    branches = sum(1 for k in emb.state if re.fullmatch(r"blocks\.1\.res2net_block\.blocks\.\d+\.conv\.conv\.weight", k))
    check(branches == RES2_SCALE - 1, f"blocks.1 has {branches} Res2 branches, expected {RES2_SCALE - 1}")
    kernels = [k0] + [emb.get(f"blocks.{b}.res2net_block.blocks.0.conv.conv.weight", 3).shape[2] for b in (1, 2, 3)]
    mfa = emb.get("mfa.conv.conv.weight", 3)
    c_mfa = mfa.shape[0]
    check(mfa.shape == (3 * c, 3 * c, 1) and c_mfa == 3 * c, f"mfa.conv.conv.weight is {mfa.shape}, expected "
                                                           f"{(3 * c, 3 * c, 1)}")
    kernels.append(1)
    asp_w = emb.get("asp.tdnn.conv.conv.weight", 3)
    att = asp_w.shape[0]
    check(asp_w.shape == (att, 3 * c_mfa, 1), f"asp.tdnn.conv.conv.weight is {asp_w.shape}")
    fc_w = emb.get("fc.conv.weight", 3)
    emb_dim = fc_w.shape[0]
    check(fc_w.shape == (emb_dim, 2 * c_mfa, 1), f"fc.conv.weight is {fc_w.shape}")
    se = emb.get("blocks.1.se_block.conv1.conv.weight", 3).shape[0]
    l1 = cls.get("DNN.block_0.linear.w.weight", 2)
    hidden = l1.shape[0]
    out_w = cls.get("out.w.weight", 2)
    check(out_w.shape[0] == len(codes), f"label_encoder.txt names {len(codes)} labels but the classifier has "
                                        f"{out_w.shape[0]} outputs")

    matrix = matrix_type
    conv = F32 if matrix_type == F32 else F16

    g = GgufWriter()
    g.string("general.architecture", "ecapa_tdnn")
    if variant:
        g.string("stt.variant", variant)
    g.u32("stt.frontend.sample_rate", 16000)
    g.u32("stt.frontend.n_fft", N_FFT)
    g.u32("stt.frontend.hop_length", HOP_LENGTH)
    g.u32("stt.frontend.win_length", WIN_LENGTH)
    g.u32("stt.frontend.num_mels", n_mels)
    g.string("stt.frontend.window", "hamming_periodic")
    g.string("stt.frontend.pad_mode", "constant")
    g.f32("stt.frontend.log_clamp_min", LOG_CLAMP_MIN)
    g.f32("stt.frontend.top_db", TOP_DB)
    g.string("stt.frontend.normalize", "sentence_mean")
    g.i32s("stt.ecapa_tdnn.channels", [c, c, c, c, c_mfa])
    g.i32s("stt.ecapa_tdnn.kernel_sizes", kernels)
    g.i32s("stt.ecapa_tdnn.dilations", dilations)
    g.u32("stt.ecapa_tdnn.res2net_scale", RES2_SCALE)
    g.u32("stt.ecapa_tdnn.se_channels", se)
    g.u32("stt.ecapa_tdnn.attention_channels", att)
    g.f32("stt.ecapa_tdnn.asp_eps", ASP_EPS)
    g.u32("stt.ecapa_tdnn.embedding_dim", emb_dim)
    g.u32("stt.ecapa_tdnn.classifier_hidden", hidden)
    g.f32("stt.ecapa_tdnn.classifier_leaky_slope", LEAKY_SLOPE)
    g.strings("stt.langid.labels.codes", codes)
    g.strings("stt.langid.labels.names", names)

    def put(name, a, t=F32):
        a = np.asarray(a, dtype=np.float32)
        if t == Q8_0 and a.shape[-1] % 32 != 0:
            t = F16
        g.tensor(name, a, t)

    def tdnn(dst, src, weight, kernel=False):
        """A TDNN layer: its weight, the convolution bias and the norm's scale and shift. A kernel
        layer names its weight and bias under "<dst>.conv"."""
        layer = dst + ".conv" if kernel else dst
        put(layer + ".weight", weight, conv if kernel else matrix)
        put(layer + ".bias", emb.get(src + ".conv.conv.bias", 1))
        scale, shift = emb.bn(src + ".norm.norm")
        put(dst + ".bn.scale", scale)
        put(dst + ".bn.shift", shift)

    put("frontend.mel_filterbank", filterbank(n_mels, N_FFT))
    tdnn("blk.0", "blocks.0", w0.transpose(2, 0, 1), kernel=True)
    for b in (1, 2, 3):
        src = f"blocks.{b}"
        tdnn(f"blk.{b}.tdnn1", src + ".tdnn1", emb.get(src + ".tdnn1.conv.conv.weight", 3)[:, :, 0])
        for j in range(RES2_SCALE - 1):
            branch = f"{src}.res2net_block.blocks.{j}"
            wj = emb.get(branch + ".conv.conv.weight", 3)
            check(wj.shape == (c // RES2_SCALE, c // RES2_SCALE, kernels[b]), f"{branch} is {wj.shape}")
            tdnn(f"blk.{b}.res2.{j}", branch, wj.transpose(2, 0, 1), kernel=True)
        tdnn(f"blk.{b}.tdnn2", src + ".tdnn2", emb.get(src + ".tdnn2.conv.conv.weight", 3)[:, :, 0])
        put(f"blk.{b}.se.c1.weight", emb.get(src + ".se_block.conv1.conv.weight", 3)[:, :, 0], matrix)
        put(f"blk.{b}.se.c1.bias", emb.get(src + ".se_block.conv1.conv.bias", 1))
        put(f"blk.{b}.se.c2.weight", emb.get(src + ".se_block.conv2.conv.weight", 3)[:, :, 0], matrix)
        put(f"blk.{b}.se.c2.bias", emb.get(src + ".se_block.conv2.conv.bias", 1))
    for i in range(3):
        put(f"mfa.w{i + 1}.weight", mfa[:, i * c:(i + 1) * c, 0], matrix)
    scale, shift = emb.bn("mfa.norm.norm")
    put("mfa.bias", emb.get("mfa.conv.conv.bias", 1))
    put("mfa.bn.scale", scale)
    put("mfa.bn.shift", shift)
    for i, piece in enumerate(("x", "mean", "std")):
        put(f"asp.tdnn.{piece}.weight", asp_w[:, i * c_mfa:(i + 1) * c_mfa, 0], matrix)
    scale, shift = emb.bn("asp.tdnn.norm.norm")
    put("asp.tdnn.bias", emb.get("asp.tdnn.conv.conv.bias", 1))
    put("asp.tdnn.bn.scale", scale)
    put("asp.tdnn.bn.shift", shift)
    put("asp.attn.weight", emb.get("asp.conv.conv.weight", 3)[:, :, 0], matrix)
    put("asp.attn.bias", emb.get("asp.conv.conv.bias", 1))
    fc, fc_b = fold_input_bn(fc_w[:, :, 0], emb.get("fc.conv.bias", 1), *emb.bn("asp_bn.norm"))
    put("fc.weight", fc, matrix)
    put("fc.bias", fc_b)
    l1w, l1b = fold_input_bn(l1, cls.get("DNN.block_0.linear.w.bias", 1), *cls.bn("norm.norm"))
    put("cls.l1.weight", l1w, matrix)
    put("cls.l1.bias", l1b)
    ow, ob = fold_input_bn(out_w, cls.get("out.w.bias", 1), *cls.bn("DNN.block_0.norm.norm"))
    put("cls.out.weight", ow, matrix)
    put("cls.out.bias", ob)
    g.write(out)
