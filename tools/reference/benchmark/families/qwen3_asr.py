"""qwen3_asr at the 0.6B-class geometry, random weights on each side (there is no qwen3_asr
converter): the audio-LLM decoder kit in velora_bench_qwen3_asr (F16 matrices; in the decoder-q8_0
case the same random values quantized to Q8_0, the storage of tools/convert --type q8_0) against
transformers' Qwen3ForCausalLM in FP32 (a 200-token prompt prefilled into an empty cache, then greedy
steps with the cache), and the audio encoder through a 60 s run (F16) against Qwen3OmniMoeAudioEncoder in FP32
with full attention, as velora's encoder attends (the log-mel features, then the encoder)."""
from benchmark.phases import causal_lm_phases, split_by_case
from benchmark.cases import Case, Ours, counter, ms, real_time

REFERENCE = "PyTorch (transformers Qwen3ForCausalLM and Qwen3OmniMoeAudioEncoder, FP32)"

DECODER = dict(vocab_size=151936, hidden_size=1024, intermediate_size=3072, num_hidden_layers=28,
               num_attention_heads=16, num_key_value_heads=8, head_dim=128, rms_norm_eps=1e-6,
               rope_theta=1000000.0, max_position_embeddings=65536, tie_word_embeddings=True,
               eos_token_id=None, bos_token_id=None, pad_token_id=None)
ENCODER = dict(num_mel_bins=128, encoder_layers=18, encoder_attention_heads=14, encoder_ffn_dim=3584, d_model=896,
               output_dim=1024, downsample_hidden_size=480, n_window=50, n_window_infer=1 << 20, conv_chunksize=500,
               max_source_positions=1500, activation_function="gelu", dropout=0.0, attention_dropout=0.0,
               activation_dropout=0.0)
PROMPT, STEPS = 200, 32

CASES = [
    Case("decoder", "qwen3_asr decoder (28 layers, hidden 1024, 151936 pieces): random weights, F16 matrices "
         "(velora) and FP32 (PyTorch)",
         {"prefill": f"{PROMPT}-token prompt", "decode": f"{STEPS} greedy steps after the prompt"}, [
             Ours("velora_bench_qwen3_asr", "BM_Qwen3AsrPrefill200/threads:{threads}",
                  {"prefill": real_time}),
             Ours("velora_bench_qwen3_asr", "BM_Qwen3AsrDecodeToken/threads:{threads}",
                  {"decode": ms("ms_per_token")}),
         ]),
    Case("decoder-q8_0", "qwen3_asr decoder (28 layers, hidden 1024, 151936 pieces): the same random weights, "
         "Q8_0 matrices (velora) and FP32 (PyTorch)",
         {"prefill": f"{PROMPT}-token prompt", "decode": f"{STEPS} greedy steps after the prompt"}, [
             Ours("velora_bench_qwen3_asr", "BM_Qwen3AsrPrefill200Q8/threads:{threads}",
                  {"prefill": real_time}),
             Ours("velora_bench_qwen3_asr", "BM_Qwen3AsrDecodeTokenQ8/threads:{threads}",
                  {"decode": ms("ms_per_token")}),
         ]),
    Case("encoder", "qwen3_asr audio encoder (18 layers, width 896, 128 mels): random weights, F16 matrices "
         "(velora) and FP32 (PyTorch)",
         {"front_end": "60 s log-mel, 128 mels", "encoder": "60 s, 780 audio tokens"}, [
             Ours("velora_bench_qwen3_asr", "BM_Qwen3AsrEncoder60s/threads:{threads}",
                  {"front_end": ms("frontend_ms"), "encoder": ms("encode_ms")},
                  {"file MiB": counter("file_MiB")}),
         ]),
]


def measure(case, threads, workdir):
    return split_by_case(case, _decoder, _encoder)


def _decoder(config=DECODER):
    """The prefill of the PROMPT-token prompt and the per-token cost of STEPS greedy steps of a seeded
    Qwen3ForCausalLM of `config` (canary_qwen's decoder is measured the same way)."""
    from transformers import Qwen3Config, Qwen3ForCausalLM

    model = Qwen3ForCausalLM(Qwen3Config(**config)).eval()
    return {"phases": causal_lm_phases(model, config["vocab_size"], PROMPT, STEPS), "info": {}}


def _encoder():
    import torch
    from transformers import WhisperFeatureExtractor
    from transformers.models.qwen3_omni_moe.configuration_qwen3_omni_moe import Qwen3OmniMoeAudioEncoderConfig
    from transformers.models.qwen3_omni_moe.modeling_qwen3_omni_moe import Qwen3OmniMoeAudioEncoder

    from benchmark.timing import recording, timed

    model = Qwen3OmniMoeAudioEncoder(Qwen3OmniMoeAudioEncoderConfig(**ENCODER)).eval()
    fe = WhisperFeatureExtractor(feature_size=ENCODER["num_mel_bins"])
    audio = recording(60)

    def features():
        return fe(audio, sampling_rate=16000, return_tensors="pt", truncation=False, padding="longest")

    phases = {}
    phases["front_end"], feats = timed(features, reps=3)
    mel = feats.input_features[0]
    lens = torch.tensor([mel.shape[1]])
    phases["encoder"], out = timed(lambda: model(input_features=mel, feature_lens=lens).last_hidden_state, reps=2)
    return {"phases": phases, "info": {"audio tokens": out.shape[0]}}
