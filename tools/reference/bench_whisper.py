"""The PyTorch side of tools/reference/bench-whisper, run inside the reference environment.

One process per geometry and thread count: a transformers whisper model with random FP32 weights at
the tiny or base geometry, timed over one 30 s encoder window and over single decoder steps against a
1500-frame cross cache (positions 4 to 67, as in velora_bench_whisper); with --mel also torch.stft
and the whole whisper log-mel over 30 s of audio (measured after the model ran: in a fresh process
every torch.stft call pays page faults for its output, which makes it four times slower). Prints one JSON object per measurement: the median
seconds over the repetitions and the process's peak resident size.

This torch build runs its own OpenMP threads and OpenBLAS's threads side by side; with libgomp's
default active waiting the two starve each other at 8 threads on 8 cores (an encoder window takes
over 3 s), so the OpenMP threads wait passively here.
"""
import os

os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")  # before torch loads libgomp

import argparse  # noqa: E402
import json  # noqa: E402
import resource  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import torch  # noqa: E402
from transformers import WhisperConfig, WhisperForConditionalGeneration

GEOMETRIES = {
    "tiny": dict(d_model=384, layers=4, heads=6, ffn=1536),
    "base": dict(d_model=512, layers=6, heads=8, ffn=2048),
}


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def emit(name, threads, samples):
    print(json.dumps({"name": name, "threads": threads, "seconds": statistics.median(samples),
                      "samples": samples, "peak_rss_mib": peak_rss_mib()}), flush=True)


def timed(fn, reps, min_seconds):
    fn()  # warm-up
    samples = []
    start = time.perf_counter()
    while len(samples) < reps or time.perf_counter() - start < min_seconds:
        t0 = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t0)
    return samples


def model_of(geometry):
    g = GEOMETRIES[geometry]
    config = WhisperConfig(vocab_size=51865, num_mel_bins=80, d_model=g["d_model"],
                           encoder_layers=g["layers"], decoder_layers=g["layers"],
                           encoder_attention_heads=g["heads"], decoder_attention_heads=g["heads"],
                           encoder_ffn_dim=g["ffn"], decoder_ffn_dim=g["ffn"],
                           max_source_positions=1500, max_target_positions=448)
    torch.manual_seed(1)
    return WhisperForConditionalGeneration(config).eval()


def bench_model(geometry, threads, reps):
    model = model_of(geometry)
    mel = torch.randn(1, 80, 3000)
    with torch.inference_mode():
        emit(f"encoder/{geometry}", threads, timed(lambda: model.model.encoder(mel), reps, 1.0))

        enc = model.model.encoder(mel).last_hidden_state
        prompt = torch.tensor([[50258, 50259, 50359, 50363]])

        def fresh_cache():
            out = model(encoder_outputs=(enc,), decoder_input_ids=prompt, use_cache=True)
            return out.past_key_values

        state = {"cache": fresh_cache(), "pos": 4}

        def step():
            if state["pos"] >= 68:
                state["cache"], state["pos"] = fresh_cache(), 4
            token = torch.tensor([[1000 + state["pos"]]])
            out = model(encoder_outputs=(enc,), decoder_input_ids=token, past_key_values=state["cache"],
                        use_cache=True)
            state["cache"] = out.past_key_values
            state["pos"] += 1
            return out.logits

        emit(f"decoder_step/{geometry}", threads, timed(step, max(reps, 20), 1.0))


def bench_mel(threads, reps):
    torch.manual_seed(3)
    audio = torch.randn(480000) * 0.1
    window = torch.hann_window(400)
    filters = torch.rand(80, 201) * 0.01

    def stft():
        return torch.stft(audio, 400, 160, window=window, return_complex=True)

    def log_mel():
        magnitudes = stft()[..., :-1].abs() ** 2
        log_spec = torch.clamp(filters @ magnitudes, min=1e-10).log10()
        log_spec = torch.maximum(log_spec, log_spec.max() - 8.0)
        return (log_spec + 4.0) / 4.0

    with torch.inference_mode():
        emit("stft", threads, timed(stft, reps, 0.5))
        emit("log_mel", threads, timed(log_mel, reps, 0.5))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--threads", type=int, required=True)
    p.add_argument("--geometry", choices=sorted(GEOMETRIES))
    p.add_argument("--mel", action="store_true")
    p.add_argument("--reps", type=int, default=3)
    a = p.parse_args()
    torch.set_num_threads(a.threads)
    if a.geometry:
        bench_model(a.geometry, a.threads, a.reps)
    if a.mel:
        bench_mel(a.threads, a.reps)
    return 0


if __name__ == "__main__":
    sys.exit(main())
