"""whisper: the same seeded model (tools/reference/whisper_case.py, random weights at the tiny or
base geometry, converted by our converter) in velora_bench_whisper and velora_bench_mel against
transformers' WhisperForConditionalGeneration in FP32: the 30 s log-mel against the same in torch
(torch.stft, the mel product, the log and its clamp), the encoder over one 30 s window, one decoder
step at positions 4 to 67 against a 1500-frame cross cache, and a 60 s recording decoded greedily with
timestamps, at most 256 tokens a window (as velora's window decoder) and without the temperature
fallback (generate()'s long-form loop on the reference side)."""
import os

from benchmark.cases import Case, Ours, counter, real_time

REFERENCE = "PyTorch (transformers WhisperForConditionalGeneration, FP32)"

PHASES = {
    "front_end": "30 s log-mel, n_fft 400, 80 mels",
    "encoder": "one 30 s window",
    "decode": "one step, positions 4-67, 1500-frame cross cache",
    "run": "60 s recording, greedy, up to 256 tokens a window, no fallback",
}
F16, Q8_0 = 1, 8  # ggml type ids, as velora_bench_whisper's arguments take them


def _full(geometry):
    g = 0 if geometry == "tiny" else 1
    model = f"{geometry}-f16.gguf"
    return Case(geometry, f"whisper {geometry}: the same seeded model, F16 matrices (velora) and FP32 (PyTorch)",
                PHASES, [
                    Ours("velora_bench_mel", "BM_MelFrontend/n_fft:400/mels:80/threads:{threads}",
                         {"front_end": real_time}),
                    Ours("velora_bench_whisper", f"BM_WhisperEncoder30s/base:{g}/threads:{{threads}}/flash:1/type:{F16}",
                         {"encoder": real_time}, model=model),
                    Ours("velora_bench_whisper", f"BM_WhisperDecoderStep/base:{g}/threads:{{threads}}/type:{F16}",
                         {"decode": real_time}, model=model),
                    Ours("velora_bench_whisper", "BM_WhisperRun60s/threads:{threads}/ladder:0",
                         {"run": real_time}, {"tokens": counter("tokens")}, model=model),
                ], default=geometry == "tiny")


def _q8_0(geometry):
    g = 0 if geometry == "tiny" else 1
    return Case(f"{geometry}-q8_0", f"whisper {geometry}, decoder step: Q8_0 matrices (velora) against FP32 (PyTorch)",
                {"decode": PHASES["decode"]}, [
                    Ours("velora_bench_whisper", f"BM_WhisperDecoderStep/base:{g}/threads:{{threads}}/type:{Q8_0}",
                         {"decode": real_time}, model=f"{geometry}-q8_0.gguf"),
                ], default=geometry == "tiny")


CASES = [_full("tiny"), _q8_0("tiny"), _full("base"), _q8_0("base")]


def _geometry(case):
    return case.name.split("-")[0]


def prepare(kit, cases):
    for case in cases:
        geometry = _geometry(case)
        checkpoint = f"{geometry}-hf"
        if not kit.has(checkpoint):
            kit.script("whisper_case.py", "checkpoint", kit.path(checkpoint), "--geometry", geometry)
        for o in case.ours:
            if o.model and not kit.has(o.model):
                kit.convert("whisper", checkpoint, o.model, "--type", o.model.split("-")[1][:-len(".gguf")])


def measure(case, threads, workdir):
    import torch
    from transformers import WhisperFeatureExtractor, WhisperForConditionalGeneration

    from benchmark.timing import recording, timed

    checkpoint = os.path.join(workdir, f"{_geometry(case)}-hf")
    model = WhisperForConditionalGeneration.from_pretrained(checkpoint).eval()
    phases, info = {}, {}
    audio = recording(60)
    with torch.inference_mode():
        if "front_end" in case.phases:
            phases["front_end"], _ = timed(_log_mel(torch.from_numpy(audio[:30 * 16000])), reps=5, min_seconds=0.5)
        if "encoder" in case.phases:
            mel = torch.randn(1, 80, 3000)
            phases["encoder"], _ = timed(lambda: model.model.encoder(mel), reps=3, min_seconds=1.0)
        if "decode" in case.phases:
            phases["decode"], _ = timed(_stepper(model), reps=20, min_seconds=1.0)
        if "run" in case.phases:
            fe = WhisperFeatureExtractor.from_pretrained(checkpoint)
            calls = [0]
            model.model.decoder.register_forward_pre_hook(lambda *_: calls.__setitem__(0, calls[0] + 1))

            def run():
                calls[0] = 0
                feats = fe(audio, sampling_rate=16000, return_tensors="pt", truncation=False, padding="longest",
                           return_attention_mask=True)
                return model.generate(feats.input_features, attention_mask=feats.attention_mask, language="en",
                                      task="transcribe", return_timestamps=True, condition_on_prev_tokens=False,
                                      temperature=0.0, max_new_tokens=256)

            phases["run"], _ = timed(run, reps=1, warmup=1)
            info["tokens"] = calls[0]
    return {"phases": phases, "info": info}


def _log_mel(audio):
    """Whisper's log-mel in torch: the periodic Hann STFT, power, a mel product, log10, the 8-decade
    clamp and the scaling (random filters: the cost is the same)."""
    import torch

    torch.manual_seed(3)
    window = torch.hann_window(400)
    filters = torch.rand(80, 201) * 0.01

    def log_mel():
        magnitudes = torch.stft(audio, 400, 160, window=window, return_complex=True)[..., :-1].abs() ** 2
        log_spec = torch.clamp(filters @ magnitudes, min=1e-10).log10()
        log_spec = torch.maximum(log_spec, log_spec.max() - 8.0)
        return (log_spec + 4.0) / 4.0

    return log_mel


def _stepper(model):
    """One decoder step per call over a 1500-frame cross cache, at positions 4 to 67 in turn (as in
    velora_bench_whisper)."""
    import torch

    enc = model.model.encoder(torch.randn(1, 80, 3000)).last_hidden_state
    prompt = torch.tensor([[50258, 50259, 50359, 50363]])

    def fresh_cache():
        return model(encoder_outputs=(enc,), decoder_input_ids=prompt, use_cache=True).past_key_values

    state = {"cache": fresh_cache(), "pos": 4}

    def step():
        if state["pos"] >= 68:
            state["cache"], state["pos"] = fresh_cache(), 4
        token = torch.tensor([[1000 + state["pos"]]])
        out = model(encoder_outputs=(enc,), decoder_input_ids=token, past_key_values=state["cache"], use_cache=True)
        state["cache"] = out.past_key_values
        state["pos"] += 1
        return out.logits

    return step
