"""funasr_nano at the published geometry, random weights on each side: the audio side in
velora_bench_funasr_nano (the Kaldi filter bank with stacking, the SAN-M encoder of 50 + 20 blocks at
width 512 and the two-block adaptor into width 1024, F32) against the PyTorch network of
tools/reference/funasr_nano/network.py on a 60 s clip (torchaudio's Kaldi filter bank, then the
encoder and the adaptor, FP32); and the decoder, which is the audio-LLM kit at the Qwen3-0.6B
geometry (28 layers, hidden 1024, 151936 pieces; F16 matrices, and in the decoder-q8_0 case the same
random values quantized to Q8_0, the storage of tools/convert --type q8_0), timed by
velora_bench_qwen3_asr's decoder benchmarks against transformers' Qwen3ForCausalLM in FP32."""
import os
import sys

from benchmark.families import qwen3_asr
from benchmark.cases import Case, Ours, counter, ms, real_time

REFERENCE = "PyTorch (the Fun-ASR-Nano audio side of tools/reference/funasr_nano/network.py and transformers " \
            "Qwen3ForCausalLM, FP32)"

ENC = {"num_mels": 80, "lfr_m": 7, "lfr_n": 6, "d_input": 560, "d_model": 512, "heads": 4, "d_ff": 2048,
       "kernel": 11, "n_blocks": 50, "tp_blocks": 20}
ADAPTOR = {"pre": 2048, "llm": 1024, "n_blocks": 2, "heads": 8, "d_ff": 2048, "eps": 1e-5}

CASES = [
    Case("encoder", "funasr_nano audio side (SAN-M 50 + 20 blocks at width 512, adaptor into 1024): random "
         "weights, F32 on each side",
         {"front_end": "filter bank and stacking of a 60 s clip", "encoder": "SAN-M encoder and adaptor"}, [
             Ours("velora_bench_funasr_nano", "BM_FunAsrNanoEncoder60s/threads:{threads}",
                  {"front_end": ms("frontend_ms"), "encoder": ms("encoder_ms")},
                  {"file MiB": counter("file_MiB")}),
         ]),
    Case("decoder", "funasr_nano decoder (the kit at 28 layers, hidden 1024, 151936 pieces): random weights, F16 "
         "matrices (velora) and FP32 (PyTorch)",
         {"prefill": f"{qwen3_asr.PROMPT}-token prompt", "decode": f"{qwen3_asr.STEPS} greedy steps after the prompt"},
         [
             Ours("velora_bench_qwen3_asr", "BM_Qwen3AsrPrefill200/threads:{threads}", {"prefill": real_time}),
             Ours("velora_bench_qwen3_asr", "BM_Qwen3AsrDecodeToken/threads:{threads}",
                  {"decode": ms("ms_per_token")}),
         ]),
    Case("decoder-q8_0", "funasr_nano decoder (the kit at 28 layers, hidden 1024, 151936 pieces): the same random "
         "weights, Q8_0 matrices (velora) and FP32 (PyTorch)",
         {"prefill": f"{qwen3_asr.PROMPT}-token prompt", "decode": f"{qwen3_asr.STEPS} greedy steps after the prompt"},
         [
             Ours("velora_bench_qwen3_asr", "BM_Qwen3AsrPrefill200Q8/threads:{threads}", {"prefill": real_time}),
             Ours("velora_bench_qwen3_asr", "BM_Qwen3AsrDecodeTokenQ8/threads:{threads}",
                  {"decode": ms("ms_per_token")}),
         ]),
]


def measure(case, threads, workdir):
    import torch

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    if case.name.startswith("decoder"):
        with torch.inference_mode():
            return qwen3_asr._decoder()
    return _audio_side()


def _audio_side():
    import torch

    from benchmark.timing import timed

    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "funasr_nano")
    sys.path.insert(0, here)
    sys.path.insert(0, os.path.join(here, ".."))
    import network
    import sanm_network as sanm

    encoder = sanm.SanmEncoder(ENC["d_input"], ENC["d_model"], ENC["heads"], ENC["d_ff"], ENC["kernel"],
                               ENC["n_blocks"], ENC["tp_blocks"]).eval()
    adaptor = network.Adaptor(ENC["d_model"], ADAPTOR["pre"], ADAPTOR["llm"], ADAPTOR["n_blocks"], ADAPTOR["heads"],
                              ADAPTOR["d_ff"], ADAPTOR["eps"]).eval()
    t = torch.arange(60 * 16000) / 16000.0
    wav = (0.3 * torch.sin(2 * torch.pi * 220 * t) + 0.01 * torch.randn(t.shape[0])).numpy()

    def front_end():
        fb = sanm.kaldi_fbank(wav, ENC["num_mels"], dtype=torch.float32)
        return sanm.stack_lfr(fb, ENC["lfr_m"], ENC["lfr_n"]).unsqueeze(0)

    with torch.inference_mode():
        feats = front_end()
        fe, _ = timed(front_end, reps=2)
        enc, _ = timed(lambda: adaptor(encoder(feats)[0]), reps=2)
    return {"phases": {"front_end": fe, "encoder": enc}, "info": {}}
