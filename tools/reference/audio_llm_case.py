"""What the seeded audio-LLM reference cases (canary_qwen, moss) share: the tiny Qwen3 decoder with its
byte-level BPE vocabulary, the weights' seeding, the checkpoint layout their converters read (weights,
config.json, the feature extractor, llm/ as transformers saves it), the prompt run and the golden file's
tail."""
import json
import os
import shutil
import sys

import numpy as np
import torch
from safetensors.torch import save_file

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "converters"))
from gguf_writer import GgufWriter, I32  # noqa: E402
from seeded_case import CONFORMER_RULES, containing, gain_on, reseed  # noqa: E402
from tekken import byte_map  # noqa: E402

WORDS = ["He", "user", "assistant"]
LLM = dict(hidden_size=48, intermediate_size=80, num_hidden_layers=2, num_attention_heads=6, num_key_value_heads=2,
           head_dim=8, rms_norm_eps=1e-6, rope_theta=1000000.0, max_position_embeddings=1024,
           tie_word_embeddings=True, attention_bias=False, eos_token_id=None, bos_token_id=None, pad_token_id=None)
GREEDY_STEPS = 10


def reseed_part(module, seed, embed_scale=None):
    """Seeds one part (encoder, projection or decoder): norms near one, small biases, the token
    embedding at embed_scale where given, the output projections three times stronger."""
    rules = CONFORMER_RULES + ([(containing("embed_tokens"), embed_scale)] if embed_scale is not None else [])
    reseed(module, seed, rules, gain=gain_on(3.0, "o_proj", "down_proj"))


def byte_alphabet():
    """The byte pieces of the vocabulary, in byte order (GPT-2's byte-to-character map)."""
    table = byte_map()
    return [table[b] for b in range(256)]


def pieces(specials):
    return byte_alphabet() + WORDS + specials


def tokenizer_json(vocab, specials):
    """tokenizer.json of a vocabulary whose last len(specials) pieces are the special tokens."""
    n = len(vocab) - len(specials)
    return {
        "model": {"type": "BPE", "vocab": {p: i for i, p in enumerate(vocab[:n])}, "merges": ["H e"]},
        "added_tokens": [{"id": n + k, "content": s, "special": True} for k, s in enumerate(specials)],
    }


def text_ids(text):
    """Byte pieces of text (the merges join nothing in the prompts' texts); a piece's id is its byte."""
    return list(text.encode("utf-8"))


def prompt_run(llm, prompt, rows, positions):
    """The prompt's embeddings with the audio rows at `positions`; the last position's logits and the
    GREEDY_STEPS greedy tokens after the prompt (no end token)."""
    embeds = llm.get_input_embeddings()(torch.tensor([prompt]))
    embeds[0, list(positions)] = rows
    logits = llm(inputs_embeds=embeds).logits[0, -1].numpy()
    seq = llm.generate(inputs_embeds=embeds, max_new_tokens=GREEDY_STEPS, min_new_tokens=GREEDY_STEPS,
                       do_sample=False, num_beams=1)[0].tolist()[-GREEDY_STEPS:]
    return logits, seq


def write_checkpoint(out, state, config, fe, llm, vocab, specials):
    """OUT/checkpoint/ in the converters' layout; returns its path."""
    ckpt = os.path.join(out, "checkpoint")
    shutil.rmtree(ckpt, ignore_errors=True)
    os.makedirs(os.path.join(ckpt, "llm"))
    save_file(state, os.path.join(ckpt, "model.safetensors"))
    with open(os.path.join(ckpt, "config.json"), "w") as f:
        json.dump(config, f, indent=1)
    fe.save_pretrained(ckpt)
    llm.save_pretrained(os.path.join(ckpt, "llm"))
    with open(os.path.join(ckpt, "llm", "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer_json(vocab, specials), f, ensure_ascii=False)
    return ckpt


def write_golden(path, audio_tensors, prompt, logits, greedy):
    """golden.gguf: the (name, F32 array) pairs, then "golden.prompt", "golden.logits" and "golden.greedy"."""
    w = GgufWriter()
    for name, a in audio_tensors:
        w.tensor(name, a)
    w.tensor("golden.prompt", np.array(prompt, dtype=np.int32), I32)
    w.tensor("golden.logits", logits.astype(np.float32))
    w.tensor("golden.greedy", np.array(greedy, dtype=np.int32), I32)
    w.write(path)
