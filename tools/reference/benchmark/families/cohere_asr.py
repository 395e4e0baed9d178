"""cohere_asr: the same seeded model (transformers' CohereAsrForConditionalGeneration at the published
geometry, random weights with the head tied to the embedding, converted by our converter with F16
matrices) in velora_bench_cohere against transformers in FP32 on the benchmarks' 60 s recording: the
encoder, the greedy decoder per token (64 tokens after the ten-token prompt) and the whole run."""
import os

from benchmark.cases import Case, Ours, ms, real_time, tokens_and_size

REFERENCE = "PyTorch (transformers CohereAsrForConditionalGeneration, FP32)"
TOKENS = 64
PROMPT_LEN = 10

CASES = [
    Case("published", "cohere-transcribe geometry: the same seeded model, F16 matrices (velora) and FP32 (PyTorch)",
         {"encoder": "60 s", "decode": "greedy, after the encoder", "run": "60 s recording"}, [
             Ours("velora_bench_cohere", "BM_CohereRun60s/threads:{threads}",
                  {"encoder": ms("encode_ms"),
                   "decode": lambda r: r["decode_ms"] / 1e3 / max(r["tokens"], 1),
                   "run": real_time},
                  tokens_and_size(), model="published-f16.gguf"),
         ]),
]


def prepare(kit, cases):
    if not kit.has("published-hf"):
        kit.checkpoint("published", "published-hf")
    if not kit.has("published-f16.gguf"):
        kit.convert("cohere_asr", "published-hf", "published-f16.gguf", "--f16")


def checkpoint(case, out):
    import json

    import torch
    from transformers import CohereAsrConfig, CohereAsrForConditionalGeneration

    torch.manual_seed(0)
    model = CohereAsrForConditionalGeneration(CohereAsrConfig(eos_token_id=3, decoder_start_token_id=4)).eval()
    with torch.no_grad():
        model.proj_out.weight.copy_(model.model.decoder.embed_tokens.weight)
    model.save_pretrained(out)
    pieces = ["<unk>", "<|endoftext|>", "<pad>", "<|eos|>", "<|startoftranscript|>", "<|startofcontext|>",
              "<|emo:undefined|>", "<|en|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>", "\u2581"]
    with open(os.path.join(out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump({"model": {"vocab": {p: i for i, p in enumerate(pieces)}}}, f)


def measure(case, threads, workdir):
    import torch
    from transformers import CohereAsrFeatureExtractor, CohereAsrForConditionalGeneration

    from benchmark.timing import recording, timed

    model = CohereAsrForConditionalGeneration.from_pretrained(os.path.join(workdir, "published-hf")).eval()
    # One 60 s window, as velora encodes it (the extractor would cut the recording at 35 s).
    fe = CohereAsrFeatureExtractor(dither=0.0, max_audio_clip_s=61.0)
    feats = fe(recording(60), sampling_rate=16000, return_tensors="pt")["input_features"]
    prompt = torch.tensor([[12, 5, 4, 6, 7, 7, 8, 9, 10, 11]])
    budget = dict(max_new_tokens=TOKENS, min_new_tokens=TOKENS, do_sample=False, num_beams=1)
    phases = {}
    with torch.inference_mode():
        phases["encoder"], enc = timed(lambda: model.model.encoder(input_features=feats), reps=1)
        decode, out = timed(lambda: model.generate(encoder_outputs=enc, decoder_input_ids=prompt, **budget), reps=1)
        # generate() puts the start token before a prompt that does not begin with it.
        tokens = min(out.shape[1] - PROMPT_LEN, TOKENS)
        phases["decode"] = decode / max(tokens, 1)
        phases["run"], _ = timed(lambda: model.generate(input_features=feats, decoder_input_ids=prompt, **budget),
                                 reps=1)
    return {"phases": phases, "info": {"tokens": tokens}}
