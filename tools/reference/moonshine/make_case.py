"""The moonshine reference case: a seeded tiny MoonshineForConditionalGeneration from transformers
(head width 16 padded to 24, partial rotary embedding), converted to GGUF, with its encoder output,
teacher-forced logits and greedy tokens on a fixed clip.

    tools/reference/run tools/reference/moonshine/make_case.py OUT_DIR

Writes into OUT_DIR: audio.f32 (16 kHz samples), model.gguf, encoder.f32 (frames x d_model),
logits.f32 (the teacher-forced tokens x vocabulary) and tokens.txt ("forced" and "greedy" lines).
"""
import os
import sys
import tempfile

import torch
from transformers import MoonshineConfig, MoonshineForConditionalGeneration

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "converters"))
import hf_moonshine  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from seeded_case import (NEAR_ONE, bias, clip, containing, norm_weight, reseed, save_f32,  # noqa: E402
                         write_forced_and_greedy)

CONFIG = dict(vocab_size=64, hidden_size=32, intermediate_size=64, encoder_num_hidden_layers=2,
              decoder_num_hidden_layers=2, encoder_num_attention_heads=2, decoder_num_attention_heads=2,
              max_position_embeddings=32, pad_head_dim_to_multiple_of=12, bos_token_id=1, eos_token_id=2,
              decoder_start_token_id=1, pad_token_id=2)
FORCED = [1, 5, 9, 13, 20, 33]
GREEDY_STEPS = 16
EMBED_SCALE = 0.05
SEED = 2
# Small tied embeddings: the residual stream is not just the fed-back token, so the greedy tokens
# vary.
RULES = [(norm_weight, NEAR_ONE), (bias, 0.1), (containing("embed_tokens"), EMBED_SCALE)]


def main(out):
    os.makedirs(out, exist_ok=True)
    torch.manual_seed(0)
    audio = clip()
    save_f32(os.path.join(out, "audio.f32"), audio)
    model = MoonshineForConditionalGeneration(MoonshineConfig(**CONFIG))
    reseed(model, SEED, RULES)
    with tempfile.TemporaryDirectory() as d:
        model.save_pretrained(d)
        hf_moonshine.convert([d], os.path.join(out, "model.gguf"))
    x = torch.from_numpy(audio)[None]
    with torch.no_grad():
        enc = model.model.encoder(x).last_hidden_state
        save_f32(os.path.join(out, "encoder.f32"), enc[0].numpy())
        logits = model(input_values=x, decoder_input_ids=torch.tensor([FORCED])).logits
        save_f32(os.path.join(out, "logits.f32"), logits[0].numpy())
        seq = model.generate(input_values=x, max_new_tokens=GREEDY_STEPS, do_sample=False, num_beams=1)[0].tolist()
    greedy = write_forced_and_greedy(out, FORCED, seq, CONFIG["eos_token_id"])
    print("encoder frames", enc.shape[1], "greedy", greedy)


if __name__ == "__main__":
    main(sys.argv[1])
