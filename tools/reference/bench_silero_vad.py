"""The silero_vad network in PyTorch at the published 16 kHz geometry with random weights, timed on a
60 s stream (1875 frames of 512 samples), for the benchmark's reference figures.

  tools/reference/run tools/reference/bench_silero_vad.py [THREADS]

Two forms: frame by frame (one call per 512-sample frame, as streaming callers run the model) and
with the encoder batched over all frames and only the LSTM stepped per frame (the library's form).
Prints frames scored per second for each.
"""
import sys
import time

import torch
import torch.nn.functional as F


class SileroNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        n_fft = 256
        window = torch.hann_window(n_fft, periodic=True)
        k = torch.arange(n_fft // 2 + 1)[:, None].double()
        n = torch.arange(n_fft)[None, :].double()
        angle = 2 * torch.pi * k * n / n_fft
        basis = torch.cat([torch.cos(angle), -torch.sin(angle)]) * window
        self.register_buffer("basis", basis.float()[:, None, :])
        chans = [129, 128, 64, 64, 128]
        strides = [1, 2, 2, 1]
        self.convs = torch.nn.ModuleList(
            torch.nn.Conv1d(chans[i], chans[i + 1], 3, stride=strides[i], padding=1) for i in range(4))
        self.cell = torch.nn.LSTMCell(128, 128)
        self.head = torch.nn.Conv1d(128, 1, 1)

    def encode(self, windows):  # [B, 576] -> [B, 128]
        x = F.pad(windows[:, None, :], (0, 64), mode="reflect")
        spec = F.conv1d(x, self.basis, stride=128)
        x = torch.sqrt(spec[:, :129] ** 2 + spec[:, 129:] ** 2)
        for conv in self.convs:
            x = torch.relu(conv(x))
        return x[:, :, 0]

    def step(self, feat, state):
        h, c = self.cell(feat, state)
        p = torch.sigmoid(self.head(torch.relu(h)[:, :, None]))[:, 0, 0]
        return p, (h, c)


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    torch.set_num_threads(threads)
    torch.manual_seed(0)
    net = SileroNet().eval()
    frames = 60 * 16000 // 512
    pcm = torch.randn(frames * 512) * 0.05
    windows = torch.stack([torch.cat([torch.zeros(64) if i == 0 else pcm[i * 512 - 64:i * 512],
                                      pcm[i * 512:(i + 1) * 512]]) for i in range(frames)])
    with torch.inference_mode():
        def per_frame():
            state = (torch.zeros(1, 128), torch.zeros(1, 128))
            for i in range(frames):
                _, state = net.step(net.encode(windows[i:i + 1]), state)

        def batched():
            feats = net.encode(windows)
            state = (torch.zeros(1, 128), torch.zeros(1, 128))
            for i in range(frames):
                _, state = net.step(feats[i:i + 1], state)

        for name, fn in (("frame by frame", per_frame), ("batched encoder", batched)):
            fn()
            runs = 3
            t0 = time.perf_counter()
            for _ in range(runs):
                fn()
            dt = (time.perf_counter() - t0) / runs
            print("torch %s, %d thread(s): %.1f ms per 60 s, %.0f frames/s" % (name, threads, dt * 1e3, frames / dt))


if __name__ == "__main__":
    main()
