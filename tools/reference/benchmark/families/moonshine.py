"""moonshine: the same seeded model (transformers' MoonshineForConditionalGeneration at the published
tiny geometry, random weights, converted by our converter with F16 matrices) in velora_bench_moonshine
against transformers in FP32 on the benchmarks' 60 s recording: the encoder, the greedy decoder per
token (up to the 194 positions, or the end token) and the whole run."""
import os

from benchmark.cases import Case, Ours, counter, ms, real_time

REFERENCE = "PyTorch (transformers MoonshineForConditionalGeneration, FP32)"

TINY = dict(vocab_size=32768, hidden_size=288, intermediate_size=1152, encoder_num_hidden_layers=6,
            decoder_num_hidden_layers=6, encoder_num_attention_heads=8, decoder_num_attention_heads=8,
            max_position_embeddings=194, pad_head_dim_to_multiple_of=8, bos_token_id=1, eos_token_id=2,
            decoder_start_token_id=1, pad_token_id=2)

CASES = [
    Case("tiny", "moonshine tiny: the same seeded model, F16 matrices (velora) and FP32 (PyTorch)",
         {"encoder": "60 s", "decode": "greedy, after the encoder", "run": "60 s recording"}, [
             Ours("velora_bench_moonshine", "BM_MoonshineRun60s/threads:{threads}",
                  {"encoder": ms("encode_ms"),
                   "decode": lambda r: r["decode_ms"] / 1e3 / max(r["positions"] - 1, 1),
                   "run": real_time},
                  {"tokens": lambda r: r["positions"] - 1, "file MiB": counter("file_MiB")}, model="tiny-f16.gguf"),
         ]),
]


def prepare(kit, cases):
    if not kit.has("tiny-hf"):
        kit.checkpoint("tiny", "tiny-hf")
    if not kit.has("tiny-f16.gguf"):
        kit.convert("moonshine", "tiny-hf", "tiny-f16.gguf", "--f16")


def checkpoint(case, out):
    import torch
    from transformers import MoonshineConfig, MoonshineForConditionalGeneration

    torch.manual_seed(0)
    MoonshineForConditionalGeneration(MoonshineConfig(**TINY)).eval().save_pretrained(out)


def measure(case, threads, workdir):
    import torch
    from transformers import MoonshineForConditionalGeneration

    from benchmark.timing import recording, timed

    model = MoonshineForConditionalGeneration.from_pretrained(os.path.join(workdir, "tiny-hf")).eval()
    x = torch.from_numpy(recording(60))[None]
    budget = dict(max_new_tokens=TINY["max_position_embeddings"] - 1, do_sample=False, num_beams=1)
    phases = {}
    with torch.inference_mode():
        phases["encoder"], enc = timed(lambda: model.model.encoder(x), reps=2)
        decode, out = timed(lambda: model.generate(encoder_outputs=enc, **budget), reps=2)
        tokens = out.shape[1] - 1
        phases["decode"] = decode / max(tokens, 1)
        phases["run"], _ = timed(lambda: model.generate(input_values=x, **budget), reps=2)
    return {"phases": phases, "info": {"tokens": tokens}}
