"""What the SAN-M families' converters share: the two-level config.yaml of the maker's checkpoint
directory (encoder_conf, frontend_conf, ...), the SAN-M encoder's tensors ("encoder.encoders0.0.*",
"encoder.encoders.N.*", "encoder.after_norm.*", "encoder.tp_encoders.N.*", "encoder.tp_norm.*") renamed
into the library's "enc." layout, and the Kaldi filter-bank front-end keys."""
import os
import re

import numpy as np

from errors import SourceError
from gguf_writer import F16, F32, Q8_0
from torch_checkpoint import CheckpointError, checked_tensor, load_state_dict

# The library's name of each part of a block, from the checkpoint's.
BLOCK_PARTS = (
    ("norm1.weight", "norm_attn.weight"), ("norm1.bias", "norm_attn.bias"),
    ("self_attn.linear_q_k_v.weight", "attn.qkv.weight"), ("self_attn.linear_q_k_v.bias", "attn.qkv.bias"),
    ("self_attn.linear_out.weight", "attn.out.weight"), ("self_attn.linear_out.bias", "attn.out.bias"),
    ("self_attn.fsmn_block.weight", "attn.fsmn.weight"),
    ("norm2.weight", "norm_ffn.weight"), ("norm2.bias", "norm_ffn.bias"),
    ("feed_forward.w_1.weight", "ffn.fc1.weight"), ("feed_forward.w_1.bias", "ffn.fc1.bias"),
    ("feed_forward.w_2.weight", "ffn.fc2.weight"), ("feed_forward.w_2.bias", "ffn.fc2.bias"),
)
MATRICES = ("attn.qkv.weight", "attn.out.weight", "ffn.fc1.weight", "ffn.fc2.weight")


def read_config(path):
    """section -> {key: text} of a YAML file of top-level sections holding scalar keys; other lines
    (lists, deeper levels, comments) are skipped."""
    if not os.path.isfile(path):
        raise SourceError(f"{os.path.dirname(path)} has no {os.path.basename(path)}")
    sections, current = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].rstrip()
            if not line.strip():
                continue
            top = re.fullmatch(r"(\w+)\s*:\s*", line)
            if top:
                current = sections.setdefault(top.group(1), {})
                continue
            m = re.fullmatch(r"\s+(\w+)\s*:\s*(\S.*)", line)
            if m and current is not None and not line.startswith(" " * 8):
                current[m.group(1)] = m.group(2).strip().strip("'\"")
            elif not line.startswith(" "):
                current = None
    return sections


def config_int(sections, section, key, default=None):
    text = sections.get(section, {}).get(key)
    if text is None:
        if default is None:
            raise SourceError(f"config.yaml: {section}.{key} missing")
        return default
    try:
        return int(float(text))
    except ValueError:
        raise SourceError(f"config.yaml: {section}.{key} is not a number ({text!r})") from None


def load_checkpoint(path):
    try:
        return load_state_dict(path)
    except CheckpointError as e:
        raise SourceError(str(e)) from None


class Encoder:
    """The SAN-M encoder of a state dict under `prefix` ("encoder."), its geometry read from the shapes."""

    def __init__(self, state, source, prefix="encoder."):
        self.state, self.source, self.prefix = state, source, prefix
        first = self.get("encoders0.0.self_attn.linear_q_k_v.weight", 2)
        self.d_model, self.d_input = first.shape[0] // 3, first.shape[1]
        fsmn = self.get("encoders0.0.self_attn.fsmn_block.weight", 3)
        self.kernel = fsmn.shape[2]
        self.d_ff = self.get("encoders0.0.feed_forward.w_1.weight", 2).shape[0]
        self.n_blocks = 1 + self.count("encoders.")
        self.tp_blocks = self.count("tp_encoders.")
        if first.shape[0] % 3 != 0 or self.n_blocks < 2:
            raise SourceError(f"{source}: not a SAN-M encoder (q/k/v rows {first.shape[0]}, {self.n_blocks} blocks)")

    def get(self, name, ndim=None):
        return checked_tensor(self.state, self.prefix + name, self.source, ndim)

    def count(self, stack):
        pattern = re.compile(re.escape(self.prefix + stack) + r"(\d+)\.")
        found = {int(m.group(1)) for k in self.state for m in [pattern.match(k)] if m}
        if found and sorted(found) != list(range(len(found))):
            raise SourceError(f"{self.source}: the blocks of {self.prefix}{stack} are not numbered 0 .. n-1")
        return len(found)

    def write(self, put, matrix_type):
        """Every encoder tensor under the library's names through put(name, array, type)."""
        def block(src, dst):
            for theirs, ours in BLOCK_PARTS:
                a = self.get(f"{src}.{theirs}")
                kind = matrix_type if ours in MATRICES else (F16 if ours == "attn.fsmn.weight" and
                                                              matrix_type != F32 else F32)
                put(f"{dst}.{ours}", a, kind)

        block("encoders0.0", "enc.encoders0.0")
        for i in range(self.n_blocks - 1):
            block(f"encoders.{i}", f"enc.encoders.{i}")
        put("enc.after_norm.weight", self.get("after_norm.weight", 1))
        put("enc.after_norm.bias", self.get("after_norm.bias", 1))
        for i in range(self.tp_blocks):
            block(f"tp_encoders.{i}", f"enc.tp_encoders.{i}")
        put("enc.tp_norm.weight", self.get("tp_norm.weight", 1))
        put("enc.tp_norm.bias", self.get("tp_norm.bias", 1))


def encoder_keys(g, family, enc, heads, shift):
    p = f"stt.{family}.encoder."
    g.u32(p + "n_blocks", enc.n_blocks)
    g.u32(p + "tp_blocks", enc.tp_blocks)
    g.u32(p + "d_model", enc.d_model)
    g.u32(p + "d_input", enc.d_input)
    g.u32(p + "n_heads", heads)
    g.u32(p + "d_ff", enc.d_ff)
    g.u32(p + "kernel_size", enc.kernel)
    g.u32(p + "sanm_shift", shift)
    g.string(p + "attention_type", "sanm")
    g.boolean(p + "normalize_before", True)


def frontend_keys(g, sections, normalize):
    """The "stt.frontend." keys from frontend_conf (frame length and shift in milliseconds)."""
    rate = config_int(sections, "frontend_conf", "fs", 16000)
    win = rate * config_int(sections, "frontend_conf", "frame_length", 25) // 1000
    hop = rate * config_int(sections, "frontend_conf", "frame_shift", 10) // 1000
    window = sections.get("frontend_conf", {}).get("window", "hamming")
    if window != "hamming":
        raise SourceError(f"config.yaml: frontend_conf.window is {window!r}; only 'hamming' is served")
    n_fft = 1
    while n_fft < win:
        n_fft *= 2
    g.string("stt.frontend.type", "kaldi_fbank_lfr")
    g.u32("stt.frontend.num_mels", config_int(sections, "frontend_conf", "n_mels"))
    g.u32("stt.frontend.sample_rate", rate)
    g.u32("stt.frontend.n_fft", n_fft)
    g.u32("stt.frontend.win_length", win)
    g.u32("stt.frontend.hop_length", hop)
    g.string("stt.frontend.window", "hamming")
    g.string("stt.frontend.normalize", normalize)
    g.string("stt.frontend.fbank_style", "kaldi_htk")
    g.f32("stt.frontend.dither", float(sections.get("frontend_conf", {}).get("dither", "0")))
    g.boolean("stt.frontend.upscale_samples", True)
    g.boolean("stt.frontend.snip_edges", True)
    g.u32("stt.frontend.lfr_m", config_int(sections, "frontend_conf", "lfr_m"))
    g.u32("stt.frontend.lfr_n", config_int(sections, "frontend_conf", "lfr_n"))


def store(g, name, a, kind):
    """A tensor, Q8_0 only where its rows split into 32-value blocks (else F16)."""
    a = np.asarray(a, dtype=np.float32)
    if kind == Q8_0 and a.shape[-1] % 32 != 0:
        kind = F16
    g.tensor(name, a, kind)
