"""gigaam at the 240M-class conformer geometry (16 blocks of width 768, 16 heads, feed-forward 3072,
depthwise and subsampling kernels 5, 64 mels, RNN-T head with predictor and joint of 320 and 1025
classes; random weights): velora_bench_gigaam's 60 s run (F16 matrices, three encoder windows) against
the same arithmetic written from torch's operators (tools/reference/gigaam/network.py, FP32) on the
same windows: the log-mel on torch.stft, the encoder window by window with the cores stitched, and the
frame-by-frame greedy RNN-T loop."""
import os
import sys

from benchmark.cases import Case, Ours, run_phases, tokens_and_size

REFERENCE = "PyTorch (the gigaam network of tools/reference/gigaam/network.py, FP32)"

GEOMETRY = dict(head="rnnt", encoder="conformer", d_model=768, n_layers=16, n_heads=16, d_ff=3072, conv_kernel=5,
                subs_kernel=5, mels=64, n_fft=320, hop=160, pred_hidden=320, joint_hidden=320, classes=1025,
                max_symbols=10)

CASES = [
    Case("torch", "gigaam RNN-T 240M against its arithmetic in torch: random weights on each side",
         {"front_end": "60 s log-mel features", "encoder": "60 s in three windows", "decoder": "greedy RNN-T",
          "run": "60 s recording"}, [
             Ours("velora_bench_gigaam", "BM_GigaamRun60s/threads:{threads}",
                  run_phases(),
                  tokens_and_size()),
         ]),
]


def _weights(torch, g):
    w = {}
    gen = torch.Generator().manual_seed(0)

    def add(name, *shape, scale=None):
        fan_in = 1
        for s in shape[1:]:
            fan_in *= s
        s = scale if scale is not None else 1.0 / (fan_in ** 0.5 if len(shape) > 1 else 10.0)
        w[name] = (torch.rand(*shape, generator=gen) * 2 - 1) * s

    d, f, k, m = g["d_model"], g["d_ff"], g["subs_kernel"], g["mels"]
    add("encoder.pre_encode.conv.0.weight", d, m, k)
    add("encoder.pre_encode.conv.0.bias", d)
    add("encoder.pre_encode.conv.2.weight", d, d, k)
    add("encoder.pre_encode.conv.2.bias", d)
    for i in range(g["n_layers"]):
        p = f"encoder.layers.{i}."
        for n in ("norm_ff1", "norm_conv", "norm_attn", "norm_ff2", "norm_out", "conv.ln"):
            w[p + n + ".weight"] = torch.ones(d)
            w[p + n + ".bias"] = torch.zeros(d)
        for n in ("ff1", "ff2"):
            add(p + n + ".linear1.weight", f, d)
            add(p + n + ".linear1.bias", f)
            add(p + n + ".linear2.weight", d, f)
            add(p + n + ".linear2.bias", d)
        add(p + "conv.pointwise1.weight", 2 * d, d, 1)
        add(p + "conv.pointwise1.bias", 2 * d)
        add(p + "conv.depthwise.weight", d, 1, g["conv_kernel"])
        add(p + "conv.depthwise.bias", d)
        add(p + "conv.pointwise2.weight", d, d, 1)
        add(p + "conv.pointwise2.bias", d)
        for n in ("q", "k", "v", "out"):
            add(p + "attn.linear_" + n + ".weight", d, d)
            add(p + "attn.linear_" + n + ".bias", d)
    v, ph, j = g["classes"], g["pred_hidden"], g["joint_hidden"]
    add("decoder.embed.weight", v, ph)
    for n in ("weight_ih_l0", "weight_hh_l0"):
        add("decoder.lstm." + n, 4 * ph, ph)
    for n in ("bias_ih_l0", "bias_hh_l0"):
        add("decoder.lstm." + n, 4 * ph)
    for n, shape in (("enc", (j, d)), ("pred", (j, ph)), ("out", (v, j))):
        add(f"joint.{n}.weight", *shape)
        add(f"joint.{n}.bias", shape[0])
    bins = g["n_fft"] // 2 + 1
    w["preprocessor.window"] = torch.hann_window(g["n_fft"], periodic=True)
    w["preprocessor.mel_filterbank"] = torch.rand(m, bins, generator=gen) * 0.01
    return w


def _windows(T, f=1):
    """The window boundaries of the run: empty up to 625 frames, else as equal as possible."""
    if T <= 625:
        return []
    c = (T - f + 525) // (526 - f)
    return [i * T // c for i in range(c + 1)]


def measure(case, threads, workdir):
    import torch

    from benchmark.timing import recording, timed

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "gigaam"))
    import network

    torch.set_num_threads(threads)
    g = GEOMETRY
    w = _weights(torch, g)
    audio = torch.tensor(recording(60), dtype=torch.float32)

    def front_end():
        return network.log_mel(audio, w["preprocessor.window"], w["preprocessor.mel_filterbank"], g["n_fft"],
                               g["hop"])

    def encoder(mel):
        n_mel = mel.shape[1]
        T = (n_mel - 1) // 4 + 1
        plan = _windows(T)
        if not plan:
            return network.conformer_encoder(w, mel, g)
        out = torch.zeros(T, g["d_model"])
        for s, e in zip(plan[:-1], plan[1:]):
            left = max(0, s - 50)
            expected = min(e + 50, T) - left
            length = n_mel - 4 * left if e + 50 >= T else 4 * expected
            enc = network.conformer_encoder(w, mel[:, 4 * left:4 * left + length], g)
            out[s:e] = enc[s - left:e - left]
        return out

    with torch.inference_mode():
        fe, mel = timed(front_end, reps=3)
        enc_s, enc = timed(lambda: encoder(mel), reps=2)
        dec_s, (ids, _) = timed(lambda: network.rnnt_greedy(w, enc, g["max_symbols"]), reps=1)
    return {"phases": {"front_end": fe, "encoder": enc_s, "decoder": dec_s, "run": fe + enc_s + dec_s},
            "info": {"tokens": float(len(ids))}}
