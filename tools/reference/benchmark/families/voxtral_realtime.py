"""voxtral_realtime live at the published widths with two encoder and two decoder layers, random
weights on each side: velora_bench_voxtral_realtime streams 60 s through velora_stream_feed (F16
matrices) against transformers' VoxtralRealtimeForConditionalGeneration in FP32 doing the same work
offline (the log-mel features of the padded recording, the encoder and projector at once, then one
decoder step with the cache per audio token at delay 6). The phases are per second of live audio
for the encoder, per token for the decoder, and the whole 60 s."""
from benchmark.cases import Case, Ours, ms, real_time

REFERENCE = "PyTorch (transformers VoxtralRealtimeForConditionalGeneration, FP32)"

SECONDS, DELAY = 60, 6
AUDIO = dict(hidden_size=1280, intermediate_size=5120, num_hidden_layers=2, num_attention_heads=32, head_dim=64,
             num_mel_bins=128, max_position_embeddings=1500, sliding_window=750)
TEXT = dict(vocab_size=131072, hidden_size=3072, intermediate_size=9216, num_hidden_layers=2, num_attention_heads=32,
            num_key_value_heads=8, head_dim=128, max_position_embeddings=131072, sliding_window=8192)

CASES = [
    Case("live", "voxtral_realtime (widths of the 4B model, 2 + 2 layers, 131072 pieces): random weights, F16 "
         "matrices (velora) and FP32 (PyTorch)",
         {"encoder": "front end, stem and encoder per second of audio",
          "decode": "one decoded token (one per 80 ms of audio)",
          "run": f"{SECONDS} s of live audio, start to final text"}, [
             Ours("velora_bench_voxtral_realtime", "BM_VoxtralRealtimeLive60s/threads:{threads}",
                  {"encoder": ms("encoder_ms_per_audio_s"), "decode": ms("ms_per_token"), "run": real_time}),
         ]),
]


def measure(case, threads, workdir):
    import time

    import numpy as np
    import torch
    from transformers import VoxtralRealtimeConfig, VoxtralRealtimeForConditionalGeneration
    from transformers.models.voxtral_realtime.feature_extraction_voxtral_realtime import (
        VoxtralRealtimeFeatureExtractor)

    from benchmark.timing import recording

    torch.manual_seed(0)
    with torch.inference_mode():
        model = VoxtralRealtimeForConditionalGeneration(
            VoxtralRealtimeConfig(audio_config=AUDIO, text_config=TEXT)).eval()
        fe = VoxtralRealtimeFeatureExtractor(feature_size=128)
        spt = 1280
        pcm = recording(SECONDS)
        tokens = -(-len(pcm) // spt) + 32 + DELAY + 11
        buf = np.zeros(tokens * spt, dtype=np.float32)
        buf[32 * spt:32 * spt + len(pcm)] = pcm
        lm, head = model.model.language_model, model.lm_head
        t_cond = model.model.time_embedding(torch.full((1,), float(DELAY)))[None]

        def run():
            t0 = time.perf_counter()
            feats = fe._torch_extract_fbank_features(torch.from_numpy(buf)).unsqueeze(0)
            audio = model.model.get_audio_features(input_features=feats).pooler_output
            t_enc = time.perf_counter() - t0
            n, prompt = audio.shape[1], 33 + DELAY
            ids = torch.tensor([[1] + [32] * (prompt - 1)])
            emb = lm.embed_tokens(ids) + audio[:, :prompt]
            out = lm(inputs_embeds=emb, use_cache=True, t_cond=t_cond)
            cache, token = out.past_key_values, head(out.last_hidden_state[:, -1:]).argmax(-1)
            t1 = time.perf_counter()
            for p in range(prompt, n):
                emb = lm.embed_tokens(token) + audio[:, p:p + 1]
                out = lm(inputs_embeds=emb, past_key_values=cache, use_cache=True, t_cond=t_cond)
                cache, token = out.past_key_values, head(out.last_hidden_state[:, -1:]).argmax(-1)
            steps = max(n - prompt, 1)
            return time.perf_counter() - t0, t_enc, (time.perf_counter() - t1) / steps

        total, enc, per_token = run()
        return {"phases": {"encoder": enc / SECONDS, "decode": per_token, "run": total}, "info": {}}
