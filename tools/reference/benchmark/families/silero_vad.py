"""silero_vad at the published 16 kHz geometry (n_fft 256, 512-sample frames with 64 samples of
context, four convolutions, LSTM 128): velora_bench_silero_vad's 60 s stream (1875 frames, random
weights of our fixture) against one seeded network, run frame by frame as streaming callers run it:
its ONNX export in onnxruntime, and its forward in torch."""
import os

from benchmark.cases import Case, Ours, counter, real_time

REFERENCE = "onnxruntime and PyTorch (the silero network, FP32, frame by frame)"

FRAMES, FRAME, CONTEXT = 60 * 16000 // 512, 512, 64


def _case(name, title, needs=()):
    return Case(name, f"silero_vad against {title}: random weights on each side, FP32",
                {"run": f"60 s stream, {FRAMES} frames"}, [
                    Ours("velora_bench_silero_vad", "BM_SileroVadScore60s/threads:{threads}", {"run": real_time},
                         {"frames/s": counter("frames_per_s")}),
                ], needs=needs)


CASES = [
    _case("onnxruntime", "its ONNX export in onnxruntime", needs=("onnx", "onnxruntime")),
    _case("torch", "its forward in torch"),
]


def prepare(kit, cases):
    if any(c.name == "onnxruntime" for c in cases) and not kit.has("silero.onnx"):
        kit.checkpoint("onnxruntime", "silero.onnx")


def _network():
    import torch
    import torch.nn.functional as F

    class SileroNet(torch.nn.Module):
        """One frame (576 samples with the context) and the LSTM state in, the speech probability and the
        state out: a reflect pad, the STFT as a convolution with the windowed DFT basis, magnitudes,
        four ReLU convolutions, the LSTM cell and a sigmoid head over ReLU(h)."""

        def __init__(self):
            super().__init__()
            n_fft = 256
            window = torch.hann_window(n_fft, periodic=True)
            k = torch.arange(n_fft // 2 + 1)[:, None].double()
            n = torch.arange(n_fft)[None, :].double()
            angle = 2 * torch.pi * k * n / n_fft
            basis = torch.cat([torch.cos(angle), -torch.sin(angle)]) * window
            self.register_buffer("basis", basis.float()[:, None, :])
            chans, strides = [129, 128, 64, 64, 128], [1, 2, 2, 1]
            self.convs = torch.nn.ModuleList(
                torch.nn.Conv1d(chans[i], chans[i + 1], 3, stride=strides[i], padding=1) for i in range(4))
            self.cell = torch.nn.LSTMCell(128, 128)
            self.head = torch.nn.Conv1d(128, 1, 1)

        def forward(self, window, h, c):
            x = F.pad(window[:, None, :], (0, 64), mode="reflect")
            spec = F.conv1d(x, self.basis, stride=128)
            x = torch.sqrt(spec[:, :129] ** 2 + spec[:, 129:] ** 2)
            for conv in self.convs:
                x = torch.relu(conv(x))
            h, c = self.cell(x[:, :, 0], (h, c))
            return torch.sigmoid(self.head(torch.relu(h)[:, :, None]))[:, 0, 0], h, c

    torch.manual_seed(0)
    return SileroNet().eval()


def checkpoint(case, out):
    import torch

    state = torch.zeros(1, 128)
    torch.onnx.export(_network(), (torch.zeros(1, FRAME + CONTEXT), state, state), out, dynamo=False,
                      input_names=["window", "h", "c"], output_names=["p", "h_out", "c_out"])


def _windows():
    """Each frame with the 64 samples before it (zeros before the first)."""
    import numpy as np

    from benchmark.timing import recording

    pcm = np.concatenate([np.zeros(CONTEXT, np.float32), recording(60)[:FRAMES * FRAME]])
    return np.stack([pcm[i * FRAME:(i + 1) * FRAME + CONTEXT] for i in range(FRAMES)])[:, None, :]


def measure(case, threads, workdir):
    import numpy as np

    from benchmark.timing import timed

    windows = _windows()
    if case.name == "onnxruntime":
        import onnxruntime as ort

        options = ort.SessionOptions()
        options.intra_op_num_threads = threads
        options.inter_op_num_threads = 1
        session = ort.InferenceSession(os.path.join(workdir, "silero.onnx"), options,
                                       providers=["CPUExecutionProvider"])

        def stream():
            h = c = np.zeros((1, 128), np.float32)
            for w in windows:
                _, h, c = session.run(None, {"window": w, "h": h, "c": c})
    else:
        import torch

        net = _network()
        frames = torch.from_numpy(windows)

        def stream():
            with torch.inference_mode():
                h = c = torch.zeros(1, 128)
                for w in frames:
                    _, h, c = net(w, h, c)

    seconds, _ = timed(stream, reps=3)
    return {"phases": {"run": seconds}, "info": {"frames/s": FRAMES / seconds}}
