"""The moss reference case: a seeded tiny recogniser made of transformers' WhisperEncoder, the adaptor (frames
merged four at a time, Linear, SiLU, Linear, LayerNorm) and a Qwen3ForCausalLM, saved in the converter's
checkpoint layout and converted to GGUF, with the log-mel features of the first chunk, the encoder output of
the first chunk, the adaptor's audio rows over the kept frames of both chunks, the prompt with its time
markers, the last prompt position's logits and the greedy continuation on a fixed 2.5 s clip cut in 2 s
chunks.

    tools/reference/run tools/reference/moss/make_case.py OUT_DIR

Writes into OUT_DIR: checkpoint/ (the source layout tools/convert moss reads), model.gguf (its conversion) and
golden.gguf with "golden.audio" (16 kHz samples), "golden.features" (the first chunk's frames x mels),
"golden.encoder" (its encoder frames x d_model), "golden.audio_rows" (audio tokens x decoder width),
"golden.prompt" (ids), "golden.logits" (the last prompt position) and "golden.greedy" (GREEDY_STEPS tokens).
"""
import json
import os
import shutil
import sys

import numpy as np
import torch
from safetensors.torch import save_file
from transformers import Qwen3Config, Qwen3ForCausalLM, WhisperConfig, WhisperFeatureExtractor
from transformers.models.whisper.modeling_whisper import WhisperEncoder

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "converters"))
sys.path.insert(0, os.path.join(here, "..", "canary_qwen"))
import moss as converter  # noqa: E402
from gguf_writer import GgufWriter, I32  # noqa: E402
from make_case import byte_alphabet, reseed  # noqa: E402

CHUNK_SECONDS = 2
MERGE = 4
ENCODER = dict(d_model=48, encoder_layers=2, encoder_attention_heads=4, encoder_ffn_dim=64, num_mel_bins=80,
               max_source_positions=CHUNK_SECONDS * 50, decoder_layers=1, decoder_attention_heads=4,
               decoder_ffn_dim=64, dropout=0.0, attention_dropout=0.0, activation_dropout=0.0)
SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_pad|>"]
WORDS = ["He", "user", "assistant"]
LLM = dict(hidden_size=48, intermediate_size=80, num_hidden_layers=2, num_attention_heads=6, num_key_value_heads=2,
           head_dim=8, rms_norm_eps=1e-6, rope_theta=1000000.0, max_position_embeddings=1024,
           tie_word_embeddings=True, attention_bias=False, eos_token_id=None, bos_token_id=None, pad_token_id=None)
GREEDY_STEPS = 10
RATE = 12.5  # 16000 / (2 x 160 x MERGE)


def pieces():
    return byte_alphabet() + WORDS + SPECIALS


def tokenizer_json(vocab):
    n = len(vocab) - len(SPECIALS)
    return {
        "model": {"type": "BPE", "vocab": {p: i for i, p in enumerate(vocab[:n])}, "merges": ["H e"]},
        "added_tokens": [{"id": n + k, "content": s, "special": True} for k, s in enumerate(SPECIALS)],
    }


def text_ids(text):
    return list(text.encode("utf-8"))


def audio_span(n, audio_id):
    """Placeholders with the decimal second count after every trunc(RATE) of them (markers every second)."""
    per = int(np.float32(RATE))
    seconds = int(np.float32(n) / np.float32(RATE))
    span, positions, emitted = [], [], 0
    for k in range(1, seconds + 1):
        while emitted < k * per and emitted < n:
            positions.append(len(span))
            span.append(audio_id)
            emitted += 1
        span += text_ids(str(k))
    while emitted < n:
        positions.append(len(span))
        span.append(audio_id)
        emitted += 1
    return span, positions


class Adaptor(torch.nn.Module):
    def __init__(self, d, hidden, eps):
        super().__init__()
        self.fc1 = torch.nn.Linear(d * MERGE, hidden)
        self.fc2 = torch.nn.Linear(hidden, hidden)
        self.norm_out = torch.nn.LayerNorm(hidden, eps=eps)

    def forward(self, frames):
        x = frames.reshape(-1, frames.shape[-1] * MERGE)
        return self.norm_out(self.fc2(torch.nn.functional.silu(self.fc1(x))))


def clip():
    rng = np.random.default_rng(7)
    t = np.arange(40000) / 16000.0
    return (0.3 * np.sin(2 * np.pi * 220 * t) + 0.05 * rng.standard_normal(40000)).astype(np.float32)


def main(out):
    os.makedirs(out, exist_ok=True)
    torch.manual_seed(0)
    vocab = pieces()
    audio = clip()
    chunk = CHUNK_SECONDS * 16000
    fe = WhisperFeatureExtractor(feature_size=ENCODER["num_mel_bins"], chunk_length=CHUNK_SECONDS)
    encoder = WhisperEncoder(WhisperConfig(**ENCODER))
    reseed(encoder, 1)
    adaptor = Adaptor(ENCODER["d_model"], LLM["hidden_size"], LLM["rms_norm_eps"])
    reseed(adaptor, 4)
    llm = Qwen3ForCausalLM(Qwen3Config(vocab_size=len(vocab), **LLM))
    reseed(llm, 3, embed_scale=1.0)

    kept, first_feats, first_enc = [], None, None
    with torch.no_grad():
        for start in range(0, len(audio), chunk):
            real = audio[start:start + chunk]
            padded = np.zeros(chunk, dtype=np.float32)
            padded[:len(real)] = real
            feats = fe(padded, sampling_rate=16000, return_tensors="pt")["input_features"]
            enc = encoder(input_features=feats).last_hidden_state[0]
            tokens = (len(real) - 1) // (2 * 160 * MERGE) + 1
            kept.append(enc[:tokens * MERGE])
            if first_feats is None:
                first_feats, first_enc = feats[0].T.numpy(), enc.numpy()
        rows = adaptor(torch.cat(kept))
        n_audio = rows.shape[0]
        im_start, im_end, pad = (vocab.index(s) for s in ("<|im_start|>", "<|im_end|>", "<|audio_pad|>"))
        prefix = [im_start] + text_ids("user\n")
        suffix = text_ids("\nTranscribe") + [im_end] + text_ids("\n") + [im_start] + text_ids("assistant\n")
        span, positions = audio_span(n_audio, pad)
        prompt = prefix + span + suffix
        embeds = llm.get_input_embeddings()(torch.tensor([prompt]))
        for r, p in enumerate(positions):
            embeds[0, len(prefix) + p] = rows[r]
        logits = llm(inputs_embeds=embeds).logits[0, -1].numpy()
        seq = llm.generate(inputs_embeds=embeds, max_new_tokens=GREEDY_STEPS, min_new_tokens=GREEDY_STEPS,
                           do_sample=False, num_beams=1)[0].tolist()[-GREEDY_STEPS:]

    ckpt = os.path.join(out, "checkpoint")
    shutil.rmtree(ckpt, ignore_errors=True)
    os.makedirs(os.path.join(ckpt, "llm"))
    state = {"audio_encoder." + k: v.contiguous() for k, v in encoder.state_dict().items()}
    state.update({"adaptor." + k: v.contiguous() for k, v in adaptor.state_dict().items()})
    save_file(state, os.path.join(ckpt, "model.safetensors"))
    cfg = {"model_type": "moss", "encoder_config": encoder.config.to_dict(), "audio_token": "<|audio_pad|>",
           "audio_merge_size": MERGE, "audio_tokens_per_second": RATE, "time_marker_every_seconds": 1,
           "enable_time_marker": True, "chunk_samples": chunk, "prompt_prefix_tokens": prefix,
           "prompt_suffix_tokens": suffix, "prompt_instruction": "Transcribe",
           "prompt_instruction_head_tokens": text_ids("\n"),
           "prompt_instruction_tail_tokens": suffix[len(text_ids("\nTranscribe")):]}
    with open(os.path.join(ckpt, "config.json"), "w") as f:
        json.dump(cfg, f, indent=1)
    fe.save_pretrained(ckpt)
    llm.save_pretrained(os.path.join(ckpt, "llm"))
    with open(os.path.join(ckpt, "llm", "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer_json(vocab), f, ensure_ascii=False)
    converter.convert([ckpt], os.path.join(out, "model.gguf"))

    w = GgufWriter()
    w.tensor("golden.audio", audio)
    w.tensor("golden.features", first_feats.astype(np.float32))
    w.tensor("golden.encoder", first_enc.astype(np.float32))
    w.tensor("golden.audio_rows", rows.numpy().astype(np.float32))
    w.tensor("golden.prompt", np.array(prompt, dtype=np.int32), I32)
    w.tensor("golden.logits", logits.astype(np.float32))
    w.tensor("golden.greedy", np.array(seq, dtype=np.int32), I32)
    w.write(os.path.join(out, "golden.gguf"))
    print("audio tokens", n_audio, "prompt", len(prompt), "greedy", seq)


if __name__ == "__main__":
    main(sys.argv[1])
