"""Voxtral realtime's reference case: a seeded tiny VoxtralRealtimeForConditionalGeneration from
transformers, its checkpoint directory converted by tools/convert, and the golden outputs that the
library is held against.

    tools/reference/run tools/reference/voxtral_realtime/make_case.py OUT_DIR

writes OUT_DIR/model.gguf (the checkpoint through the converter) and OUT_DIR/golden.gguf: the
recording ("golden.pcm", which the offline run pads), the log-mel features of the model's
feature extractor ("golden.mel" [frames, mels]), the projector output ("golden.embeds" [N, hidden]),
the greedy tokens at the offline delay ("golden.greedy", the prefill's token first, an end token
not kept) and the teacher-forced logits of the prompt and those tokens ("golden.ids",
"golden.logits" [N, vocab]).
"""
import os
import sys
import tempfile

import numpy as np
import torch
from transformers import VoxtralRealtimeConfig, VoxtralRealtimeForConditionalGeneration
from transformers.models.voxtral_realtime.feature_extraction_voxtral_realtime import VoxtralRealtimeFeatureExtractor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "converters"))
import gguf_writer as gw  # noqa: E402
import hf_voxtral_realtime  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from seeded_case import NEAR_ONE, containing, gain_on, input_width, reseed, vector  # noqa: E402

SEED = 5
DELAY = 30
LEFT_PAD, RIGHT_EXTRA = 32, 11
BOS, EOS, PAD = 1, 2, 32
MELS = 16
AUDIO = dict(hidden_size=32, intermediate_size=48, num_hidden_layers=2, num_attention_heads=2, head_dim=16,
             num_mel_bins=MELS, max_position_embeddings=1500, sliding_window=64, rms_norm_eps=1e-5)
TEXT = dict(vocab_size=96, hidden_size=32, intermediate_size=48, num_hidden_layers=2, num_attention_heads=4,
            num_key_value_heads=2, head_dim=8, max_position_embeddings=4096, sliding_window=512, rms_norm_eps=1e-5,
            bos_token_id=BOS, eos_token_id=EOS)
SAMPLES = 64000  # 4 s: decoder positions past the prompt still see the recording
# Small tied embeddings and strong projections: the residual stream carries the audio, not just the
# fed-back token, so the greedy tokens vary.
EMBED_SCALE = 0.05
OUT_GAIN = 3.0


RULES = [(lambda name, p: "norm" in name and "ada" not in name, NEAR_ONE), (vector, 0.05),
         (containing("embed_tokens"), EMBED_SCALE)]


def recording():
    t = np.arange(SAMPLES, dtype=np.float64) / 16000.0
    # A chirp whose loudness changes from token to token.
    x = 0.3 * np.sin(2 * np.pi * (200.0 * t + 400.0 * t * t)) * (0.55 + 0.45 * np.sin(2 * np.pi * 3.3 * t))
    return x.astype(np.float32)


def padded(pcm, spt):
    tokens = -(-len(pcm) // spt) + LEFT_PAD + DELAY + RIGHT_EXTRA
    buf = np.zeros(spt * tokens, dtype=np.float32)
    buf[LEFT_PAD * spt:LEFT_PAD * spt + len(pcm)] = pcm
    return buf


def logits_of(model, feats, ids):
    out = model(input_ids=torch.tensor([ids]), input_features=feats, num_delay_tokens=DELAY)
    return out.logits[0]


def main(out_dir):
    torch.manual_seed(0)
    cfg = VoxtralRealtimeConfig(audio_config=AUDIO, text_config=TEXT)
    model = VoxtralRealtimeForConditionalGeneration(cfg)
    reseed(model, SEED, RULES, fan_in=input_width, gain=gain_on(OUT_GAIN, "o_proj", "down_proj", "linear"))
    fe = VoxtralRealtimeFeatureExtractor(feature_size=MELS)
    spt = cfg.audio_length_per_tok * 160
    buf = padded(recording(), spt)
    with torch.no_grad():
        feats = fe._torch_extract_fbank_features(torch.from_numpy(buf)).unsqueeze(0)  # [1, mels, frames]
        embeds = model.model.get_audio_features(input_features=feats).pooler_output[0]
        n = embeds.shape[0]
        prompt = [BOS] + [PAD] * (LEFT_PAD + DELAY)
        seq = list(prompt)
        generated = []
        while len(seq) <= n:
            ids = seq + [PAD] * (n - len(seq))
            tok = int(torch.argmax(logits_of(model, feats, ids[:n])[len(seq) - 1]))
            if tok == EOS:
                break
            generated.append(tok)
            seq.append(tok)
        ids = (seq + [PAD] * n)[:n]
        logits = logits_of(model, feats, ids).numpy()
    with tempfile.TemporaryDirectory() as tmp:
        model.save_pretrained(tmp, safe_serialization=True)
        hf_voxtral_realtime.convert([tmp], os.path.join(out_dir, "model.gguf"), gw.F32, "voxtral-realtime-reference")
    w = gw.GgufWriter()
    w.u32("case.delay", DELAY)
    w.tensor("golden.pcm", recording())
    w.tensor("golden.mel", feats[0].numpy().T.copy())
    w.tensor("golden.embeds", embeds.numpy())
    w.tensor("golden.ids", np.array(ids, dtype=np.int32), gw.I32)
    w.tensor("golden.logits", logits.astype(np.float32))
    w.tensor("golden.greedy", np.array(generated, dtype=np.int32), gw.I32)
    w.write(os.path.join(out_dir, "golden.gguf"))
    print("N", n, "greedy", generated)


if __name__ == "__main__":
    main(sys.argv[1])
