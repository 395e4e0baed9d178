"""moonshine_streaming: the same seeded model (transformers' MoonshineStreamingForConditionalGeneration at
the smallest published geometry, random weights, converted by our converter with F16 matrices) in
velora_bench_moonshine_streaming against transformers in FP32, with the repetition guard off on our side
so that both decode to the same token budget (6.5 tokens a second of audio plus 24). Offline: the 60 s
recording, its encoder, the greedy decoder per token and the whole run. Live: 5 s streamed (our side)
against the same work in PyTorch (the encoder over the slices our side encodes, each packet's newly final
frames with their left and right context, then at every 240 ms update a greedy decode from the start
against the frames final by then, and the last one at the end), per second of live audio, the encoder's
share of it, and one decoded token over all the decodes."""
import os

from benchmark.cases import Case, Ours, counter, ms, real_time, tokens_and_size

REFERENCE = "PyTorch (transformers MoonshineStreamingForConditionalGeneration, FP32)"

ENCODER = dict(hidden_size=320, intermediate_size=1280, num_hidden_layers=6, num_attention_heads=8,
               num_key_value_heads=8, sliding_windows=[[16, 4], [16, 4], [16, 0], [16, 0], [16, 4], [16, 4]])
TINY = dict(vocab_size=32768, hidden_size=320, intermediate_size=1280, num_hidden_layers=6, num_attention_heads=8,
            num_key_value_heads=8, max_position_embeddings=4096, bos_token_id=1, eos_token_id=2,
            decoder_start_token_id=1, pad_token_id=0)
OFFLINE_S, LIVE_S = 60, 5
FRAME_SAMPLES = 320          # one encoder frame: 4 input frames of 80 samples
PACKET = 1600                # the live side's 100 ms packets
INTERVAL_FRAMES = 12         # 240 ms
RIGHT_CONTEXT = 12           # sum of max(right - 1, 0) over the layers
LEFT_CONTEXT = 90            # sum of max(left - 1, 0) over the layers
MARGIN = 4                   # frames of extra audio re-encoded ahead of a slice

CASES = [
    Case("offline", "moonshine_streaming tiny: the same seeded model, F16 matrices (velora) and FP32 (PyTorch)",
         {"encoder": "60 s", "decode": "greedy, after the encoder", "run": "60 s recording"}, [
             Ours("velora_bench_moonshine_streaming", "BM_MoonshineStreamingRun60s/threads:{threads}",
                  {"encoder": ms("encode_ms"),
                   "decode": lambda r: r["decode_ms"] / 1e3 / max(r["tokens"], 1),
                   "run": real_time},
                  tokens_and_size(), model="tiny-f16.gguf"),
         ]),
    Case("live", "moonshine_streaming tiny live, 5 s at 240 ms updates: the same seeded model",
         {"encoder": "encoder per second of live audio", "decode": "one decoded token, over every re-decode",
          "run": "one second of live audio, start to final text"}, [
             Ours("velora_bench_moonshine_streaming", "BM_MoonshineStreamingLive5s/threads:{threads}",
                  {"encoder": ms("encoder_ms_per_audio_s"), "decode": ms("ms_per_token"),
                   "run": ms("ms_per_audio_s")},
                  {"tokens": counter("tokens"), "decodes": counter("decodes")}, model="tiny-f16.gguf"),
         ]),
]


def budget(frames):
    return frames * FRAME_SAMPLES * 13 // 32000 + 24


def prepare(kit, cases):
    if not kit.has("tiny-hf"):
        kit.checkpoint("offline", "tiny-hf")
    if not kit.has("tiny-f16.gguf"):
        kit.convert("moonshine_streaming", "tiny-hf", "tiny-f16.gguf", "--f16")


def checkpoint(case, out):
    import torch
    from transformers import MoonshineStreamingConfig, MoonshineStreamingForConditionalGeneration

    torch.manual_seed(0)
    config = MoonshineStreamingConfig(encoder_config=ENCODER, **TINY)
    MoonshineStreamingForConditionalGeneration(config).eval().save_pretrained(out)


def measure(case, threads, workdir):
    import time

    import torch
    from transformers import MoonshineStreamingForConditionalGeneration
    from transformers.models.moonshine_streaming.modeling_moonshine_streaming import (
        MoonshineStreamingEncoderModelOutput)

    from benchmark.timing import recording, timed

    model = MoonshineStreamingForConditionalGeneration.from_pretrained(os.path.join(workdir, "tiny-hf")).eval()
    seconds = OFFLINE_S if case.name == "offline" else LIVE_S
    x = torch.from_numpy(recording(seconds))[None]
    mask = torch.ones_like(x, dtype=torch.long)  # the sliding windows apply only with a mask
    frames = x.shape[1] // FRAME_SAMPLES

    def decode(enc, n):
        # The decoder adds its position rows to the encoder frames in place: each decode gets a copy.
        out = MoonshineStreamingEncoderModelOutput(last_hidden_state=enc[:, :n].clone())
        return model.generate(encoder_outputs=out, max_new_tokens=budget(n), do_sample=False, num_beams=1)

    with torch.inference_mode():
        if case.name == "offline":
            phases = {}
            phases["encoder"], enc = timed(lambda: model.model.encoder(x, attention_mask=mask).last_hidden_state,
                                           reps=1)
            t, out = timed(lambda: decode(enc, frames), reps=1, warmup=0)
            tokens = out.shape[1] - 1
            phases["decode"] = t / max(tokens, 1)
            phases["run"], _ = timed(lambda: model.generate(input_values=x, attention_mask=mask,
                                                            max_new_tokens=budget(frames), do_sample=False,
                                                            num_beams=1), reps=1, warmup=0)
            return {"phases": phases, "info": {"tokens": tokens}}

        def encode_slices():
            # Our side's encoder work: after each packet the frames up to the audio's end less the right
            # context become final, encoded from a slice that reaches LEFT_CONTEXT + MARGIN frames back
            # and RIGHT_CONTEXT ahead; at the end the rest. The final frames of the slices joined.
            finals, stable = [], 0

            def flush(target, end):
                nonlocal stable
                a = max(stable - LEFT_CONTEXT, 0)
                g = min(MARGIN, a)
                piece = x[:, (a - g) * FRAME_SAMPLES:end * FRAME_SAMPLES]
                out = model.model.encoder(piece, attention_mask=torch.ones_like(piece, dtype=torch.long))
                finals.append(out.last_hidden_state[:, stable - a + g:target - a + g])
                stable = target

            for p in range(1, x.shape[1] // PACKET + 1):
                target = p * PACKET // FRAME_SAMPLES - RIGHT_CONTEXT
                if target > stable:
                    flush(target, target + RIGHT_CONTEXT)
            if frames > stable:
                flush(frames, frames)
            return torch.cat(finals, dim=1)

        def live():
            t0 = time.perf_counter()
            enc = encode_slices()
            t_enc = time.perf_counter() - t0
            # Our side's schedule: after each packet the frames with their right context are final,
            # and a decode runs once an interval of them is new; the last one covers every frame.
            points, done = [], 0
            for p in range(1, x.shape[1] // PACKET + 1):
                final = p * PACKET // FRAME_SAMPLES - RIGHT_CONTEXT
                if final - done >= INTERVAL_FRAMES:
                    points.append(final)
                    done = final
            points.append(frames)
            tokens, t1 = 0, time.perf_counter()
            for n in points:
                tokens += decode(enc, n).shape[1] - 1
            return time.perf_counter() - t0, t_enc, (time.perf_counter() - t1) / max(tokens, 1), tokens, len(points)

        total, enc_s, per_token, tokens, decodes = live()
        return {"phases": {"encoder": enc_s / LIVE_S, "decode": per_token, "run": total / LIVE_S},
                "info": {"tokens": tokens, "decodes": decodes}}
