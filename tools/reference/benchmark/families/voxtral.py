"""voxtral at the widths of the 3B model with two encoder and two decoder layers (eight helpers share
the machine's memory), random weights on each side: velora_bench_voxtral (F16 matrices; in the decoder-q8_0 case the decoder's
matrices hold the same random values quantized to Q8_0, the storage of tools/convert --type q8_0) against
transformers in FP32. The decoder: the audio-LLM kit as voxtral drives it (no query/key norms, its own
output head) against the LlamaForCausalLM that VoxtralForConditionalGeneration holds as its language
model (a 200-token prompt prefilled into an empty cache, then greedy steps with the cache). The encoder:
a 60 s run through velora_run (two 30 s windows) against WhisperFeatureExtractor and
VoxtralForConditionalGeneration.get_audio_features (encoder and projector) on the same two windows."""
from benchmark.phases import causal_lm_phases, split_by_case
from benchmark.cases import Case, Ours, counter, ms, real_time

REFERENCE = "PyTorch (transformers VoxtralForConditionalGeneration and its LlamaForCausalLM, FP32)"

TEXT = dict(vocab_size=131072, hidden_size=3072, intermediate_size=8192, num_hidden_layers=2, num_attention_heads=32,
            num_key_value_heads=8, head_dim=128, rms_norm_eps=1e-5, rope_theta=100000000.0,
            max_position_embeddings=32768, tie_word_embeddings=False, eos_token_id=None, bos_token_id=None,
            pad_token_id=None)
AUDIO = dict(hidden_size=1280, intermediate_size=5120, num_hidden_layers=2, num_attention_heads=20, num_mel_bins=128,
             max_source_positions=1500)
SMALL_TEXT = dict(vocab_size=512, hidden_size=256, intermediate_size=256, num_hidden_layers=1, num_attention_heads=4,
                  num_key_value_heads=2, head_dim=64)
PROMPT, STEPS, SECONDS = 200, 32, 60

CASES = [
    Case("decoder", "voxtral decoder (widths of the 3B model, 2 of 30 layers, 131072 pieces, untied head): random "
         "weights, F16 matrices (velora) and FP32 (PyTorch)",
         {"prefill": f"{PROMPT}-token prompt", "decode": f"{STEPS} greedy steps after the prompt"}, [
             Ours("velora_bench_voxtral", "BM_VoxtralPrefill200/threads:{threads}", {"prefill": real_time}),
             Ours("velora_bench_voxtral", "BM_VoxtralDecodeToken/threads:{threads}", {"decode": ms("ms_per_token")}),
         ]),
    Case("decoder-q8_0", "voxtral decoder (widths of the 3B model, 2 of 30 layers, 131072 pieces, untied head): the "
         "same random weights, Q8_0 matrices (velora) and FP32 (PyTorch)",
         {"prefill": f"{PROMPT}-token prompt", "decode": f"{STEPS} greedy steps after the prompt"}, [
             Ours("velora_bench_voxtral", "BM_VoxtralPrefill200Q8/threads:{threads}", {"prefill": real_time}),
             Ours("velora_bench_voxtral", "BM_VoxtralDecodeTokenQ8/threads:{threads}",
                  {"decode": ms("ms_per_token")}),
         ]),
    Case("encoder", "voxtral audio encoder and projector (width 1280, 2 of 32 layers, 128 mels): random weights, "
         "F16 matrices (velora) and FP32 (PyTorch)",
         {"front_end": f"{SECONDS} s log-mel, 128 mels", "encoder": f"{SECONDS} s, two windows, 750 audio tokens"}, [
             Ours("velora_bench_voxtral", "BM_VoxtralEncoder60s/threads:{threads}",
                  {"front_end": ms("frontend_ms"), "encoder": ms("encode_ms")}, {"file MiB": counter("file_MiB")}),
         ]),
]


def measure(case, threads, workdir):
    return split_by_case(case, _decoder, _encoder)


def _decoder():
    from transformers import LlamaConfig, LlamaForCausalLM

    model = LlamaForCausalLM(LlamaConfig(**TEXT)).eval()
    return {"phases": causal_lm_phases(model, TEXT["vocab_size"], PROMPT, STEPS), "info": {}}


def _encoder():
    import numpy as np
    import torch
    from transformers import VoxtralConfig, VoxtralForConditionalGeneration, WhisperFeatureExtractor

    from benchmark.timing import recording, timed

    model = VoxtralForConditionalGeneration(VoxtralConfig(audio_config=AUDIO, text_config=SMALL_TEXT)).eval()
    fe = WhisperFeatureExtractor(feature_size=AUDIO["num_mel_bins"])
    audio = recording(SECONDS)
    window = 480000
    windows = -(-len(audio) // window)
    buf = np.zeros(windows * window, dtype=np.float32)
    buf[:len(audio)] = audio

    def features():
        mel = fe._np_extract_fbank_features(buf[None, :], "cpu")[0]
        return torch.from_numpy(np.stack([mel[:, w * 3000:(w + 1) * 3000] for w in range(windows)]))

    phases = {}
    phases["front_end"], feats = timed(features, reps=3)
    phases["encoder"], out = timed(lambda: model.model.get_audio_features(input_features=feats), reps=2)
    out = getattr(out, "pooler_output", out)
    return {"phases": phases, "info": {"audio tokens": int(out.reshape(-1, SMALL_TEXT["hidden_size"]).shape[0])}}
