"""moss at an assumed smallest geometry (a whisper-medium-sized encoder before a 0.6B-class Qwen3 decoder),
random weights on each side (the fixture writes ours): the decoder in velora_bench_moss (F16 matrices; in the
decoder-q8_0 case the same random values quantized to Q8_0) against
transformers' Qwen3ForCausalLM in FP32 (a 200-token prompt prefilled into an empty cache, then greedy steps
with the cache), and the encoder with its adaptor through a 60 s run (F16) against transformers'
WhisperEncoder in FP32 over the same two 30 s chunks (the log-mel features, then the encoder, the kept frames
and the adaptor)."""
from benchmark.families import qwen3_asr
from benchmark.phases import split_by_case
from benchmark.cases import Case, Ours, counter, ms, real_time

REFERENCE = "PyTorch (transformers Qwen3ForCausalLM and WhisperEncoder, FP32)"

DECODER = dict(qwen3_asr.DECODER, max_position_embeddings=40960)
ENCODER = dict(d_model=1024, encoder_layers=24, encoder_attention_heads=16, encoder_ffn_dim=4096, num_mel_bins=128,
               max_source_positions=1500, decoder_layers=1, decoder_attention_heads=16, decoder_ffn_dim=4096,
               dropout=0.0, attention_dropout=0.0, activation_dropout=0.0)
MERGE = 4
PROMPT, STEPS = qwen3_asr.PROMPT, qwen3_asr.STEPS

CASES = [
    Case("decoder", "moss decoder (28 layers, hidden 1024, 151936 pieces): random weights, F16 matrices (velora) "
         "and FP32 (PyTorch)",
         {"prefill": f"{PROMPT}-token prompt", "decode": f"{STEPS} greedy steps after the prompt"}, [
             Ours("velora_bench_moss", "BM_MossPrefill200/threads:{threads}", {"prefill": real_time}),
             Ours("velora_bench_moss", "BM_MossDecodeToken/threads:{threads}", {"decode": ms("ms_per_token")}),
         ]),
    Case("decoder-q8_0", "moss decoder (28 layers, hidden 1024, 151936 pieces): the same random weights, Q8_0 "
         "matrices (velora) and FP32 (PyTorch)",
         {"prefill": f"{PROMPT}-token prompt", "decode": f"{STEPS} greedy steps after the prompt"}, [
             Ours("velora_bench_moss", "BM_MossPrefill200Q8/threads:{threads}", {"prefill": real_time}),
             Ours("velora_bench_moss", "BM_MossDecodeTokenQ8/threads:{threads}", {"decode": ms("ms_per_token")}),
         ]),
    Case("encoder", "moss encoder (24 blocks, width 1024, 128 mels, 30 s chunks) and adaptor: random weights, F16 "
         "matrices (velora) and FP32 (PyTorch)",
         {"front_end": "60 s log-mel, two 30 s chunks", "encoder": "60 s, 750 audio tokens"}, [
             Ours("velora_bench_moss", "BM_MossEncoder60s/threads:{threads}",
                  {"front_end": ms("frontend_ms"), "encoder": ms("encode_ms")},
                  {"file MiB": counter("file_MiB")}),
         ]),
]


def measure(case, threads, workdir):
    return split_by_case(case, lambda: qwen3_asr._decoder(DECODER), _encoder)


def _encoder():
    import numpy as np
    import torch
    from transformers import WhisperConfig, WhisperFeatureExtractor
    from transformers.models.whisper.modeling_whisper import WhisperEncoder

    from benchmark.timing import recording, timed

    model = WhisperEncoder(WhisperConfig(**ENCODER)).eval()
    hidden = DECODER["hidden_size"]
    fc1, fc2 = torch.nn.Linear(ENCODER["d_model"] * MERGE, hidden), torch.nn.Linear(hidden, hidden)
    norm = torch.nn.LayerNorm(hidden)
    fe = WhisperFeatureExtractor(feature_size=ENCODER["num_mel_bins"])
    audio = recording(60)
    chunk = 30 * 16000

    def features():
        return [fe(np.asarray(audio[s:s + chunk]), sampling_rate=16000, return_tensors="pt")["input_features"]
                for s in range(0, len(audio), chunk)]

    phases = {}
    phases["front_end"], feats = timed(features, reps=3)

    def encode():
        kept = [model(input_features=f).last_hidden_state[0] for f in feats]
        x = torch.cat(kept).reshape(-1, ENCODER["d_model"] * MERGE)
        return norm(fc2(torch.nn.functional.silu(fc1(x))))

    phases["encoder"], out = timed(encode, reps=2)
    return {"phases": phases, "info": {"audio tokens": out.shape[0]}}
