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

ENCODER = dict(hidden_size=32, intermediate_size=64, num_hidden_layers=2, num_attention_heads=2,
               num_key_value_heads=2, head_dim=12, sliding_windows=[[3, 2], [4, 0]])
CONFIG = dict(vocab_size=64, hidden_size=48, intermediate_size=64, num_hidden_layers=2, num_attention_heads=3,
              num_key_value_heads=3, max_position_embeddings=64, pad_head_dim_to_multiple_of=12, bos_token_id=1,
              eos_token_id=2, decoder_start_token_id=1, pad_token_id=0)
FORCED = [1, 5, 9, 13, 20, 33, 41]
GREEDY_STEPS = 12
EMBED_SCALE = 0.05
SEED = 5


def reseed(model, seed):
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if name.endswith("log_k"):
                continue
            if name.endswith("gamma"):  # scaled by gamma + 1
                p.copy_(0.1 * torch.randn(p.shape, generator=g))
            elif "norm" in name and name.endswith("weight"):
                p.copy_(1.0 + 0.1 * torch.randn(p.shape, generator=g))
            elif name.endswith("bias"):
                p.copy_(0.1 * torch.randn(p.shape, generator=g))
            elif "embed_tokens" in name or "pos_emb" in name:
                p.copy_(EMBED_SCALE * torch.randn(p.shape, generator=g))
            else:
                fan_in = p[0].numel() if p.dim() > 1 else p.numel()
                p.copy_(torch.randn(p.shape, generator=g) / np.sqrt(max(fan_in, 1)))
    model.eval()


def clip():
    rng = np.random.default_rng(7)
    t = np.arange(16000) / 16000.0
    envelope = 0.6 + 0.4 * np.sin(2 * np.pi * 3 * t)
    return (0.3 * envelope * np.sin(2 * np.pi * 220 * t) + 0.05 * rng.standard_normal(16000)).astype(np.float32)


def save_f32(path, a):
    np.ascontiguousarray(a, dtype=np.float32).tofile(path)


def main(out):
    os.makedirs(out, exist_ok=True)
    torch.manual_seed(0)
    audio = clip()
    save_f32(os.path.join(out, "audio.f32"), audio)
    model = MoonshineStreamingForConditionalGeneration(MoonshineStreamingConfig(encoder_config=ENCODER, **CONFIG))
    reseed(model, SEED)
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
    greedy = []
    for t in seq[1:]:
        if t == CONFIG["eos_token_id"]:
            break
        greedy.append(t)
    with open(os.path.join(out, "tokens.txt"), "w") as f:
        f.write("forced " + " ".join(str(v) for v in FORCED) + "\n")
        f.write("greedy " + " ".join(str(v) for v in greedy) + "\n")
    print("encoder frames", enc.shape[1], "greedy", greedy)


if __name__ == "__main__":
    main(sys.argv[1])
