"""The moonshine_streaming reference case: a seeded tiny MoonshineStreamingForConditionalGeneration from
transformers (sliding windows (3, 2) and (4, 0), encoder heads narrower than the encoder, an adapter
projection to a wider decoder, decoder head width 16 padded to 24), converted to GGUF by our converter,
with its front-end and encoder outputs, teacher-forced logits and greedy tokens on a fixed clip.

    tools/reference/run tools/reference/moonshine_streaming/make_case.py OUT_DIR

Writes into OUT_DIR: checkpoint/ (config.json and model.safetensors as transformers saves them), audio.f32 (16 kHz samples), model.gguf, embedder.f32 (the front end's frames x
d_model, before the blocks), encoder.f32 (frames x d_model), logits.f32 (the teacher-forced tokens x
vocabulary) and tokens.txt ("forced" and "greedy" lines).
"""
import os
import shutil
import sys
import tempfile

import numpy as np
import torch
from transformers import MoonshineStreamingConfig, MoonshineStreamingForConditionalGeneration

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "converters"))
import hf_moonshine_streaming  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from seeded_case import (KEEP, NEAR_ONE, bias, containing, ending, norm_weight, reseed, save_f32,  # noqa: E402
                         write_forced_and_greedy)

ENCODER = dict(hidden_size=32, intermediate_size=64, num_hidden_layers=2, num_attention_heads=2,
               num_key_value_heads=2, head_dim=12, sliding_windows=[[3, 2], [4, 0]])
CONFIG = dict(vocab_size=64, hidden_size=48, intermediate_size=64, num_hidden_layers=2, num_attention_heads=3,
              num_key_value_heads=3, max_position_embeddings=64, pad_head_dim_to_multiple_of=12, bos_token_id=1,
              eos_token_id=2, decoder_start_token_id=1, pad_token_id=0)
FORCED = [1, 5, 9, 13, 20, 33, 41]
GREEDY_STEPS = 12
EMBED_SCALE = 0.05
SEED = 5
# gamma: scaled by gamma + 1.
RULES = [(ending("log_k"), KEEP), (ending("gamma"), 0.1), (norm_weight, NEAR_ONE), (bias, 0.1),
         (containing("embed_tokens", "pos_emb"), EMBED_SCALE)]


def clip():
    rng = np.random.default_rng(7)
    t = np.arange(16000) / 16000.0
    envelope = 0.6 + 0.4 * np.sin(2 * np.pi * 3 * t)
    return (0.3 * envelope * np.sin(2 * np.pi * 220 * t) + 0.05 * rng.standard_normal(16000)).astype(np.float32)


def main(out):
    os.makedirs(out, exist_ok=True)
    torch.manual_seed(0)
    audio = clip()
    save_f32(os.path.join(out, "audio.f32"), audio)
    model = MoonshineStreamingForConditionalGeneration(MoonshineStreamingConfig(encoder_config=ENCODER, **CONFIG))
    reseed(model, SEED, RULES)
    # The checkpoint is committed beside the model file, so that the converter's test needs no torch.
    checkpoint = os.path.join(out, "checkpoint")
    with tempfile.TemporaryDirectory() as d:
        model.save_pretrained(d)
        os.makedirs(checkpoint, exist_ok=True)
        for name in ("config.json", "model.safetensors"):
            shutil.copy(os.path.join(d, name), os.path.join(checkpoint, name))
    hf_moonshine_streaming.convert([checkpoint], os.path.join(out, "model.gguf"))
    x = torch.from_numpy(audio)[None]
    # The sliding windows apply only with an attention mask.
    mask = torch.ones_like(x, dtype=torch.long)
    with torch.no_grad():
        embedded, _ = model.model.encoder.embedder(x, padding_mask=mask)
        save_f32(os.path.join(out, "embedder.f32"), embedded[0].numpy())
        enc = model.model.encoder(x, attention_mask=mask).last_hidden_state
        save_f32(os.path.join(out, "encoder.f32"), enc[0].numpy())
        logits = model(input_values=x, attention_mask=mask, decoder_input_ids=torch.tensor([FORCED])).logits
        save_f32(os.path.join(out, "logits.f32"), logits[0].numpy())
        seq = model.generate(input_values=x, attention_mask=mask, max_new_tokens=GREEDY_STEPS, do_sample=False,
                             num_beams=1)[0].tolist()
    greedy = write_forced_and_greedy(out, FORCED, seq, CONFIG["eos_token_id"])
    print("encoder frames", enc.shape[1], "greedy", greedy)


if __name__ == "__main__":
    main(sys.argv[1])
