"""Voxtral's reference case: a seeded tiny VoxtralForConditionalGeneration from transformers, its
checkpoint directory (with a seeded tekken.json) converted by tools/convert, and the golden outputs
that the library is held against.

    tools/reference/run tools/reference/voxtral/make_case.py OUT_DIR

writes OUT_DIR/checkpoint/ (config.json and model.safetensors as transformers saves them, and the
tekken.json), OUT_DIR/model.gguf (the checkpoint through the converter) and OUT_DIR/golden.gguf: the
recording ("golden.pcm", two windows once padded), the whisper log-mel of the padded recording
("golden.mel" [frames, mels]), the encoder output of every window ("golden.enc" [windows x 40,
d_model]), the projector output ("golden.embeds" [audio tokens, hidden]), the transcription prompt
("golden.prompt"), the greedy tokens after it ("golden.greedy", the prefill's token first) and the
teacher-forced logits of the prompt and those tokens ("golden.logits" [T, vocab]).
"""
import base64
import json
import os
import shutil
import sys
import tempfile

import numpy as np
import torch
from transformers import VoxtralConfig, VoxtralForConditionalGeneration, WhisperFeatureExtractor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "converters"))
import gguf_writer as gw  # noqa: E402
import hf_voxtral  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from seeded_case import NEAR_ONE, containing, gain_on, input_width, reseed, vector  # noqa: E402

SEED = 7
MELS, POSITIONS, D_MODEL, STACK = 16, 40, 32, 4
N_SPECIAL = 40
SPECIALS = {"<unk>": 0, "<s>": 1, "</s>": 2, "[INST]": 3, "[/INST]": 4, "[AUDIO]": 24, "[BEGIN_AUDIO]": 25,
            "[TRANSCRIBE]": 34}
WORDS = [b"he", b"ll", b"hell", b"hello", b" w", b" wo", b" wor", b"ld", b" world", b"la", b"lan", b"lang"]
VOCAB = N_SPECIAL + 256 + len(WORDS)
AUDIO = dict(hidden_size=D_MODEL, intermediate_size=D_MODEL * STACK, num_hidden_layers=2, num_attention_heads=2,
             num_mel_bins=MELS, max_source_positions=POSITIONS)
TEXT = dict(vocab_size=VOCAB, hidden_size=32, intermediate_size=64, num_hidden_layers=2, num_attention_heads=4,
            num_key_value_heads=2, head_dim=8, max_position_embeddings=4096, rms_norm_eps=1e-5,
            rope_theta=1000000.0, tie_word_embeddings=False, bos_token_id=1, eos_token_id=2)
WINDOW = 2 * POSITIONS * 160
SAMPLES = WINDOW + 4000  # two windows, the second mostly silence
GREEDY = 12


def tekken_json(path):
    vocab = [bytes([b]) for b in range(256)] + WORDS
    doc = {"config": {"default_vocab_size": VOCAB, "default_num_special_tokens": N_SPECIAL},
           "special_tokens": [{"rank": r, "token_str": t, "is_control": True} for t, r in SPECIALS.items()],
           "vocab": [{"rank": i, "token_bytes": base64.b64encode(t).decode()} for i, t in enumerate(vocab)]}
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f)


RULES = [(containing("norm"), NEAR_ONE), (vector, 0.05), (containing("embed_tokens"), 0.05),
         (containing("embed_positions"), 0.3)]


def recording():
    t = np.arange(SAMPLES, dtype=np.float64) / 16000.0
    x = 0.3 * np.sin(2 * np.pi * (200.0 * t + 400.0 * t * t)) * (0.55 + 0.45 * np.sin(2 * np.pi * 3.3 * t))
    return x.astype(np.float32)


def main(out_dir):
    torch.manual_seed(0)
    cfg = VoxtralConfig(audio_config=AUDIO, text_config=TEXT, audio_token_id=SPECIALS["[AUDIO]"],
                        tie_word_embeddings=False)
    model = VoxtralForConditionalGeneration(cfg)
    reseed(model, SEED, RULES, fan_in=input_width, gain=gain_on(3.0, "o_proj", "down_proj", "linear"))
    pcm = recording()
    windows = -(-len(pcm) // WINDOW)
    buf = np.zeros(windows * WINDOW, dtype=np.float32)
    buf[:len(pcm)] = pcm
    fe = WhisperFeatureExtractor(feature_size=MELS)
    mel = fe._np_extract_fbank_features(buf[None, :], "cpu")[0]  # [mels, frames]
    frames = 2 * POSITIONS
    assert mel.shape[1] >= windows * frames, mel.shape
    feats = torch.from_numpy(np.stack([mel[:, w * frames:(w + 1) * frames] for w in range(windows)]).astype(np.float32))
    with torch.no_grad():
        enc = model.model.audio_tower(input_features=feats).last_hidden_state  # [windows, 40, d_model]
        embeds = model.model.get_audio_features(input_features=feats)
        embeds = getattr(embeds, "pooler_output", embeds)
        embeds = embeds.reshape(-1, TEXT["hidden_size"])
        n_audio = embeds.shape[0]
        prompt = [SPECIALS["<s>"], SPECIALS["[INST]"], SPECIALS["[BEGIN_AUDIO]"]] + [SPECIALS["[AUDIO]"]] * n_audio + [
            SPECIALS["[/INST]"], SPECIALS["[TRANSCRIBE]"]]
        seq = list(prompt)
        generated = []
        for _ in range(GREEDY):
            logits = model(input_ids=torch.tensor([seq]), input_features=feats).logits[0]
            tok = int(torch.argmax(logits[-1]))
            generated.append(tok)
            if tok == SPECIALS["</s>"]:
                break
            seq.append(tok)
        logits = model(input_ids=torch.tensor([seq]), input_features=feats).logits[0].numpy()
    # The checkpoint is committed beside the model file, so that the converter's test needs no torch.
    checkpoint = os.path.join(out_dir, "checkpoint")
    os.makedirs(checkpoint, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        model.save_pretrained(tmp, safe_serialization=True)
        for name in ("config.json", "model.safetensors"):
            shutil.copy(os.path.join(tmp, name), os.path.join(checkpoint, name))
    tekken_json(os.path.join(checkpoint, "tekken.json"))
    hf_voxtral.convert([checkpoint], os.path.join(out_dir, "model.gguf"), gw.F32, "voxtral-reference")
    w = gw.GgufWriter()
    w.tensor("golden.pcm", pcm)
    w.tensor("golden.mel", mel.T.copy().astype(np.float32))
    w.tensor("golden.enc", enc.reshape(-1, D_MODEL).numpy().astype(np.float32))
    w.tensor("golden.embeds", embeds.numpy().astype(np.float32))
    w.tensor("golden.prompt", np.array(prompt, dtype=np.int32), gw.I32)
    w.tensor("golden.ids", np.array(seq, dtype=np.int32), gw.I32)
    w.tensor("golden.logits", logits.astype(np.float32))
    w.tensor("golden.greedy", np.array(generated, dtype=np.int32), gw.I32)
    w.write(os.path.join(out_dir, "golden.gguf"))
    print("windows", windows, "audio tokens", n_audio, "greedy", generated)


if __name__ == "__main__":
    main(sys.argv[1])
