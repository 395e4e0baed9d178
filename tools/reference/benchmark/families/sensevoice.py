"""sensevoice at the published small geometry (80 mels stacked 7 by 6, width 512, 4 heads, FFN 2048,
kernel 11, 50 + 20 blocks, 25055 pieces; random weights on each side, FP32): velora_bench_sensevoice's
run of one 60 s recording (the Kaldi filter bank with stacking and CMVN, then the encoder with its
CTC head) against the PyTorch SenseVoice of tools/reference/sensevoice/network.py on the same kind
of clip, in eval mode (torchaudio's Kaldi filter bank, then the network)."""
import os
import sys

from benchmark.cases import Case, Ours, counter, ms, real_time

REFERENCE = "PyTorch (the SenseVoice network of tools/reference/sensevoice/network.py, FP32)"

CFG = {"num_mels": 80, "lfr_m": 7, "lfr_n": 6, "d_input": 560, "d_model": 512, "heads": 4, "d_ff": 2048,
       "kernel": 11, "n_blocks": 50, "tp_blocks": 20}
VOCAB = 25055

CASES = [
    Case("torch", "sensevoice against its network in torch: random weights on each side, FP32",
         {"front_end": "filter bank, stacking and CMVN of a 60 s clip", "encoder": "encoder and CTC head",
          "run": "one 60 s recording"}, [
             Ours("velora_bench_sensevoice", "BM_SenseVoice60s/threads:{threads}",
                  {"front_end": ms("frontend_ms"), "encoder": ms("encoder_ms"), "run": real_time},
                  {"file MiB": counter("file_MiB")}),
         ]),
]


def measure(case, threads, workdir):
    import torch

    from benchmark.timing import timed

    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sensevoice")
    sys.path.insert(0, here)
    sys.path.insert(0, os.path.join(here, ".."))
    import network
    import sanm_network as sanm

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    model = network.SenseVoice(CFG, VOCAB).eval()
    t = torch.arange(60 * 16000) / 16000.0
    wav = (0.3 * torch.sin(2 * torch.pi * 220 * t) + 0.01 * torch.randn(t.shape[0])).numpy()
    shift, scale = torch.zeros(CFG["d_input"]), torch.full((CFG["d_input"],), 0.1)

    def front_end():
        fb = sanm.kaldi_fbank(wav, CFG["num_mels"], dtype=torch.float32)
        return ((sanm.stack_lfr(fb, CFG["lfr_m"], CFG["lfr_n"]) + shift) * scale).unsqueeze(0)

    with torch.inference_mode():
        feats = front_end()
        model(feats)
        fe, _ = timed(front_end, reps=2)
        enc, _ = timed(lambda: model(feats), reps=2)
    return {"phases": {"front_end": fe, "encoder": enc, "run": fe + enc}, "info": {}}
