"""Silero VAD from the maker's ONNX file (v5 or v6; the export with both sample-rate branches or the
16 kHz-only one): the 16 kHz branch's STFT basis, four encoder convolutions, LSTM cell and head."""

import numpy as np

import gguf_writer as gw
import onnx_graph
from errors import SourceError

# The weights of one branch, by the end of their names in the export, and our tensor names.
WEIGHTS = [
    ("stft.forward_basis_buffer", "frontend.stft_basis"),
    ("encoder.0.reparam_conv.weight", "enc.0.conv.weight"),
    ("encoder.0.reparam_conv.bias", "enc.0.conv.bias"),
    ("encoder.1.reparam_conv.weight", "enc.1.conv.weight"),
    ("encoder.1.reparam_conv.bias", "enc.1.conv.bias"),
    ("encoder.2.reparam_conv.weight", "enc.2.conv.weight"),
    ("encoder.2.reparam_conv.bias", "enc.2.conv.bias"),
    ("encoder.3.reparam_conv.weight", "enc.3.conv.weight"),
    ("encoder.3.reparam_conv.bias", "enc.3.conv.bias"),
    ("decoder.rnn.weight_ih", "lstm.weight_ih"),
    ("decoder.rnn.weight_hh", "lstm.weight_hh"),
    ("decoder.rnn.bias_ih", "lstm.bias_ih"),
    ("decoder.rnn.bias_hh", "lstm.bias_hh"),
    ("decoder.decoder.2.weight", "head.weight"),
    ("decoder.decoder.2.bias", "head.bias"),
]

# The 16 kHz network: 256-sample windows every 128 samples over 64 samples of context, a 512-sample
# frame and 64 samples of right reflection padding; channels 129 -> 128 -> 64 -> 64 -> 128.
N_FFT, HOP, FRAME, CONTEXT, REFLECT = 256, 128, 512, 64, 64
CHANNELS = [N_FFT // 2 + 1, 128, 64, 64, 128]
STRIDES = [1, 2, 2, 1]
HIDDEN = 128


def _branches(model):
    """{prefix: {suffix: array}}: the weights of every branch of the export, keyed by the name
    prefix that the export gave that branch's constants."""
    found = {}
    for graph in onnx_graph.walk_graphs(model.graph):
        for name, value in onnx_graph.constants(graph).items():
            for suffix, _ in WEIGHTS:
                if name.endswith(suffix):
                    found.setdefault(name[:-len(suffix)], {})[suffix] = value
    return found


def _expected_shapes():
    c = CHANNELS
    shapes = {"stft.forward_basis_buffer": (2 * c[0], 1, N_FFT)}
    for i in range(4):
        shapes[f"encoder.{i}.reparam_conv.weight"] = (c[i + 1], c[i], 3)
        shapes[f"encoder.{i}.reparam_conv.bias"] = (c[i + 1],)
    shapes.update({"decoder.rnn.weight_ih": (4 * HIDDEN, c[4]), "decoder.rnn.weight_hh": (4 * HIDDEN, HIDDEN),
                   "decoder.rnn.bias_ih": (4 * HIDDEN,), "decoder.rnn.bias_hh": (4 * HIDDEN,),
                   "decoder.decoder.2.weight": (1, HIDDEN, 1), "decoder.decoder.2.bias": (1,)})
    return shapes


def convert(sources, out_path, matrix_type=gw.F32, variant=None):
    path, model = onnx_graph.load_source(sources, "silero_vad")
    shapes = _expected_shapes()
    branch = None
    for prefix, weights in sorted(_branches(model).items()):
        if len(weights) == len(WEIGHTS) and all(tuple(weights[s].shape) == shapes[s] for s in shapes):
            branch = weights
            break
    if branch is None:
        raise SourceError(f"{path}: no 16 kHz Silero VAD branch (the STFT basis {shapes['stft.forward_basis_buffer']}, "
                          "four encoder convolutions, the LSTM cell and the head)")
    for suffix, value in branch.items():
        if value.dtype != np.float32 or not np.all(np.isfinite(value)):
            raise SourceError(f"{path}: {suffix} is not finite float32 data")

    w = gw.GgufWriter()
    w.string("general.architecture", "silero_vad")
    w.string("stt.variant", variant or "silero-vad")
    w.u32("stt.frontend.sample_rate", 16000)
    w.u32("stt.frontend.n_fft", N_FFT)
    w.u32("stt.frontend.hop_length", HOP)
    w.u32("stt.vad.frame_samples", FRAME)
    w.u32("stt.silero_vad.context_samples", CONTEXT)
    w.u32("stt.silero_vad.reflect_pad", REFLECT)
    w.i32s("stt.silero_vad.encoder_channels", CHANNELS)
    w.i32s("stt.silero_vad.encoder_strides", STRIDES)
    w.u32("stt.silero_vad.lstm_hidden", HIDDEN)
    reshape = {"stft.forward_basis_buffer": (2 * CHANNELS[0], N_FFT), "decoder.decoder.2.weight": (HIDDEN,)}
    for suffix, ours in WEIGHTS:
        value = branch[suffix]
        w.tensor(ours, value.reshape(reshape.get(suffix, value.shape)))  # the family reads F32 only
    w.write(out_path)
