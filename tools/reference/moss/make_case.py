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
import os
import sys

import numpy as np
import torch
from transformers import Qwen3Config, Qwen3ForCausalLM, WhisperConfig, WhisperFeatureExtractor
from transformers.models.whisper.modeling_whisper import WhisperEncoder

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "converters"))
sys.path.insert(0, os.path.join(here, ".."))
import moss as converter  # noqa: E402
from audio_llm_case import LLM, pieces, prompt_run, reseed_part, text_ids, write_checkpoint, write_golden  # noqa: E402
from seeded_case import clip  # noqa: E402

CHUNK_SECONDS = 2
MERGE = 4
ENCODER = dict(d_model=48, encoder_layers=2, encoder_attention_heads=4, encoder_ffn_dim=64, num_mel_bins=80,
               max_source_positions=CHUNK_SECONDS * 50, decoder_layers=1, decoder_attention_heads=4,
               decoder_ffn_dim=64, dropout=0.0, attention_dropout=0.0, activation_dropout=0.0)
SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_pad|>"]
RATE = 12.5  # 16000 / (2 x 160 x MERGE)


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


def main(out):
    os.makedirs(out, exist_ok=True)
    torch.manual_seed(0)
    vocab = pieces(SPECIALS)
    audio = clip(40000)
    chunk = CHUNK_SECONDS * 16000
    fe = WhisperFeatureExtractor(feature_size=ENCODER["num_mel_bins"], chunk_length=CHUNK_SECONDS)
    encoder = WhisperEncoder(WhisperConfig(**ENCODER))
    reseed_part(encoder, 1)
    adaptor = Adaptor(ENCODER["d_model"], LLM["hidden_size"], LLM["rms_norm_eps"])
    reseed_part(adaptor, 4)
    llm = Qwen3ForCausalLM(Qwen3Config(vocab_size=len(vocab), **LLM))
    reseed_part(llm, 3, embed_scale=1.0)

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
        logits, seq = prompt_run(llm, prompt, rows, (len(prefix) + p for p in positions))

    state = {"audio_encoder." + k: v.contiguous() for k, v in encoder.state_dict().items()}
    state.update({"adaptor." + k: v.contiguous() for k, v in adaptor.state_dict().items()})
    cfg = {"model_type": "moss", "encoder_config": encoder.config.to_dict(), "audio_token": "<|audio_pad|>",
           "audio_merge_size": MERGE, "audio_tokens_per_second": RATE, "time_marker_every_seconds": 1,
           "enable_time_marker": True, "chunk_samples": chunk, "prompt_prefix_tokens": prefix,
           "prompt_suffix_tokens": suffix, "prompt_instruction": "Transcribe",
           "prompt_instruction_head_tokens": text_ids("\n"),
           "prompt_instruction_tail_tokens": suffix[len(text_ids("\nTranscribe")):]}
    ckpt = write_checkpoint(out, state, cfg, fe, llm, vocab, SPECIALS)
    converter.convert([ckpt], os.path.join(out, "model.gguf"))

    write_golden(os.path.join(out, "golden.gguf"),
                 (("golden.audio", audio), ("golden.features", first_feats.astype(np.float32)),
                  ("golden.encoder", first_enc.astype(np.float32)),
                  ("golden.audio_rows", rows.numpy().astype(np.float32))), prompt, logits, seq)
    print("audio tokens", n_audio, "prompt", len(prompt), "greedy", seq)


if __name__ == "__main__":
    main(sys.argv[1])
