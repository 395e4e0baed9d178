"""The canary_qwen reference case: a seeded tiny recogniser made of transformers' ParakeetEncoder, a linear
projection and a Qwen3ForCausalLM, saved in the converter's checkpoint layout and converted to GGUF, with its
log-mel features, projected audio rows, the prompt with the audio spliced in, the last prompt position's
logits and the greedy continuation on a fixed clip.

    tools/reference/run tools/reference/canary_qwen/make_case.py OUT_DIR

Writes into OUT_DIR: checkpoint/ (the source layout tools/convert canary_qwen reads), model.gguf (its
conversion) and golden.gguf with "golden.audio" (16 kHz samples), "golden.features" (frames x mels),
"golden.audio_rows" (encoder frames x decoder width), "golden.prompt" (ids), "golden.logits" (the last
prompt position) and "golden.greedy" (GREEDY_STEPS tokens, no end token).
"""
import json
import os
import shutil
import sys

import numpy as np
import torch
from safetensors.torch import save_file
from transformers import ParakeetEncoder, ParakeetEncoderConfig, ParakeetFeatureExtractor, Qwen3Config, \
    Qwen3ForCausalLM

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "converters"))
import canary_qwen as converter  # noqa: E402
from gguf_writer import GgufWriter, I32  # noqa: E402

ENCODER = dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4, intermediate_size=64,
               conv_kernel_size=9, subsampling_conv_channels=16, num_mel_bins=128, dropout=0.0,
               attention_dropout=0.0, activation_dropout=0.0, layerdrop=0.0, dropout_positions=0.0)
SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audioplaceholder|>"]
WORDS = ["He", "user", "assistant"]
LLM = dict(hidden_size=48, intermediate_size=80, num_hidden_layers=2, num_attention_heads=6, num_key_value_heads=2,
           head_dim=8, rms_norm_eps=1e-6, rope_theta=1000000.0, max_position_embeddings=1024,
           tie_word_embeddings=True, attention_bias=False, eos_token_id=None, bos_token_id=None, pad_token_id=None)
GREEDY_STEPS = 10


def byte_alphabet():
    """GPT-2's byte-to-piece table: printable bytes stand for themselves, the rest from U+0100 on."""
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    table, extra = {}, 0
    for b in range(256):
        if b in keep:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + extra)
            extra += 1
    return [table[b] for b in range(256)]


def pieces():
    return byte_alphabet() + WORDS + SPECIALS


def tokenizer_json(vocab):
    n = len(vocab) - len(SPECIALS)
    return {
        "model": {"type": "BPE", "vocab": {p: i for i, p in enumerate(vocab[:n])}, "merges": ["H e"]},
        "added_tokens": [{"id": n + k, "content": s, "special": True} for k, s in enumerate(SPECIALS)],
    }


def text_ids(text):
    """Byte pieces of text (the merges join nothing in the prompt's texts); a piece's id is its byte."""
    return list(text.encode("utf-8"))


def reseed(model, seed, embed_scale=None):
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if "norm" in name and name.endswith("weight"):
                p.copy_(1.0 + 0.1 * torch.randn(p.shape, generator=g))
            elif name.endswith("bias") or "bias_u" in name or "bias_v" in name:
                p.copy_(0.1 * torch.randn(p.shape, generator=g))
            elif embed_scale is not None and "embed_tokens" in name:
                p.copy_(embed_scale * torch.randn(p.shape, generator=g))
            else:
                fan_in = p[0].numel() if p.dim() > 1 else p.numel()
                gain = 3.0 if ("o_proj" in name or "down_proj" in name) else 1.0
                p.copy_(gain * torch.randn(p.shape, generator=g) / np.sqrt(max(fan_in, 1)))
        for name, b in model.named_buffers():
            if name.endswith("running_mean"):
                b.copy_(0.1 * torch.randn(b.shape, generator=g))
            elif name.endswith("running_var"):
                b.copy_(0.5 + torch.rand(b.shape, generator=g))
    model.eval()


def clip():
    rng = np.random.default_rng(7)
    t = np.arange(16000) / 16000.0
    return (0.3 * np.sin(2 * np.pi * 220 * t) + 0.05 * rng.standard_normal(16000)).astype(np.float32)


def main(out):
    os.makedirs(out, exist_ok=True)
    torch.manual_seed(0)
    vocab = pieces()
    audio = clip()
    fe = ParakeetFeatureExtractor(feature_size=128)
    inputs = fe(audio, sampling_rate=16000, return_tensors="pt")
    feats, mask = inputs["input_features"], inputs["attention_mask"]
    n_valid = int(mask.sum())

    encoder = ParakeetEncoder(ParakeetEncoderConfig(**ENCODER))
    reseed(encoder, 1)
    proj = torch.nn.Linear(ENCODER["hidden_size"], LLM["hidden_size"])
    reseed(proj, 4)
    llm = Qwen3ForCausalLM(Qwen3Config(vocab_size=len(vocab), **LLM))
    reseed(llm, 2, embed_scale=0.3)

    with torch.no_grad():
        enc = encoder(input_features=feats, attention_mask=mask, output_attention_mask=True)
        t_valid = int(enc.attention_mask.sum())
        rows = proj(enc.last_hidden_state[0, :t_valid])
        im_start, im_end, loc = (vocab.index(s) for s in ("<|im_start|>", "<|im_end|>", "<|audioplaceholder|>"))
        prefix = [im_start] + text_ids("user\nTranscribe the following: ")
        suffix = [im_end] + text_ids("\n") + [im_start] + text_ids("assistant\n")
        prompt = prefix + [loc] * t_valid + suffix
        embeds = llm.get_input_embeddings()(torch.tensor([prompt]))
        embeds[0, len(prefix):len(prefix) + t_valid] = rows
        logits = llm(inputs_embeds=embeds).logits[0, -1].numpy()
        seq = llm.generate(inputs_embeds=embeds, max_new_tokens=GREEDY_STEPS, min_new_tokens=GREEDY_STEPS,
                           do_sample=False, num_beams=1)[0].tolist()[-GREEDY_STEPS:]

    ckpt = os.path.join(out, "checkpoint")
    shutil.rmtree(ckpt, ignore_errors=True)
    os.makedirs(os.path.join(ckpt, "llm"))
    state = {"encoder." + k: v.contiguous() for k, v in encoder.state_dict().items()}
    state["projection.weight"] = proj.weight.detach().contiguous()
    state["projection.bias"] = proj.bias.detach().contiguous()
    save_file(state, os.path.join(ckpt, "model.safetensors"))
    cfg = {"model_type": "canary_qwen", "encoder_config": encoder.config.to_dict(),
           "audio_locator_tag": "<|audioplaceholder|>"}
    with open(os.path.join(ckpt, "config.json"), "w") as f:
        json.dump(cfg, f, indent=1)
    fe.save_pretrained(ckpt)
    llm.save_pretrained(os.path.join(ckpt, "llm"))
    with open(os.path.join(ckpt, "llm", "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer_json(vocab), f, ensure_ascii=False)
    converter.convert([ckpt], os.path.join(out, "model.gguf"))

    w = GgufWriter()
    w.tensor("golden.audio", audio)
    w.tensor("golden.features", feats[0, :n_valid].numpy().astype(np.float32))
    w.tensor("golden.audio_rows", rows.numpy().astype(np.float32))
    w.tensor("golden.prompt", np.array(prompt, dtype=np.int32), I32)
    w.tensor("golden.logits", logits.astype(np.float32))
    w.tensor("golden.greedy", np.array(seq, dtype=np.int32), I32)
    w.write(os.path.join(out, "golden.gguf"))
    print("mel frames", n_valid, "encoder frames", t_valid, "prompt", len(prompt), "greedy", seq)


if __name__ == "__main__":
    main(sys.argv[1])
