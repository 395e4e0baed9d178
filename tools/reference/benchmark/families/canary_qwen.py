"""canary_qwen at the 2.5B-class geometry, random weights on each side (the fixture writes ours): the
decoder in velora_bench_canary_qwen (F16 matrices; in the decoder-q8_0 case the same random values quantized
to Q8_0) against transformers'
Qwen3ForCausalLM in FP32 (a 200-token prompt prefilled into an empty cache, then greedy steps with the
cache), and the FastConformer encoder through a 60 s run (F16) against transformers' ParakeetEncoder in
FP32 (the log-mel features, then the encoder and the projection into the decoder's width)."""
from benchmark.families import qwen3_asr
from benchmark.phases import split_by_case
from benchmark.cases import Case, Ours, counter, ms

REFERENCE = "PyTorch (transformers Qwen3ForCausalLM and ParakeetEncoder, FP32)"

DECODER = dict(vocab_size=151936, hidden_size=2048, intermediate_size=6144, num_hidden_layers=28,
               num_attention_heads=16, num_key_value_heads=8, head_dim=128, rms_norm_eps=1e-6,
               rope_theta=1000000.0, max_position_embeddings=40960, tie_word_embeddings=True,
               eos_token_id=None, bos_token_id=None, pad_token_id=None)
ENCODER = dict(hidden_size=1024, num_hidden_layers=32, num_attention_heads=8, intermediate_size=4096,
               conv_kernel_size=9, subsampling_conv_channels=256, num_mel_bins=128, dropout=0.0,
               attention_dropout=0.0, activation_dropout=0.0, layerdrop=0.0)
PROMPT, STEPS = 200, 32

CASES = [
    Case("decoder", "canary_qwen decoder (28 layers, hidden 2048, 151936 pieces): random weights, F16 matrices "
         "(velora) and FP32 (PyTorch)",
         {"prefill": f"{PROMPT}-token prompt", "decode": f"{STEPS} greedy steps after the prompt"}, [
             Ours("velora_bench_canary_qwen", "BM_CanaryQwenDecodeToken/threads:{threads}",
                  {"prefill": ms("prefill_ms"), "decode": ms("ms_per_token")}),
         ]),
    Case("decoder-q8_0", "canary_qwen decoder (28 layers, hidden 2048, 151936 pieces): the same random weights, "
         "Q8_0 matrices (velora) and FP32 (PyTorch)",
         {"prefill": f"{PROMPT}-token prompt", "decode": f"{STEPS} greedy steps after the prompt"}, [
             Ours("velora_bench_canary_qwen", "BM_CanaryQwenDecodeTokenQ8/threads:{threads}",
                  {"prefill": ms("prefill_ms"), "decode": ms("ms_per_token")}),
         ]),
    Case("encoder", "canary_qwen FastConformer encoder (32 blocks, width 1024, 128 mels) and projection: random "
         "weights, F16 matrices (velora) and FP32 (PyTorch)",
         {"front_end": "60 s log-mel, 128 mels", "encoder": "60 s, 750 encoder frames"}, [
             Ours("velora_bench_canary_qwen", "BM_CanaryQwenEncoder60s/threads:{threads}",
                  {"front_end": ms("frontend_ms"), "encoder": ms("encode_ms")},
                  {"file MiB": counter("file_MiB")}),
         ]),
]


def measure(case, threads, workdir):
    return split_by_case(case, lambda: qwen3_asr._decoder(DECODER), _encoder)


def _encoder():
    import torch
    from transformers import ParakeetEncoder, ParakeetEncoderConfig, ParakeetFeatureExtractor

    from benchmark.timing import recording, timed

    model = ParakeetEncoder(ParakeetEncoderConfig(**ENCODER)).eval()
    proj = torch.nn.Linear(ENCODER["hidden_size"], DECODER["hidden_size"])
    fe = ParakeetFeatureExtractor(feature_size=ENCODER["num_mel_bins"])
    audio = recording(60)

    def features():
        return fe(audio, sampling_rate=16000, return_tensors="pt")

    phases = {}
    phases["front_end"], inputs = timed(features, reps=3)

    def encode():
        out = model(input_features=inputs["input_features"], attention_mask=inputs["attention_mask"])
        return proj(out.last_hidden_state)

    phases["encoder"], out = timed(encode, reps=2)
    return {"phases": phases, "info": {"encoder frames": out.shape[1]}}
