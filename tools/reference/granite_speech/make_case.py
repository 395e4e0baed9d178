"""The granite_speech reference case: a seeded tiny GraniteSpeechForConditionalGeneration from
transformers (conformer CTC encoder, Q-Former projector, Granite language model with its four
multipliers), saved as a checkpoint directory with a hand-made tokenizer, and its golden values.

    tools/reference/run tools/reference/granite_speech/make_case.py OUT_DIR

OUT_DIR/checkpoint/ is the transformers checkpoint (config.json, model.safetensors, tokenizer.json)
that `tools/convert granite_speech` reads. OUT_DIR/golden.gguf holds "golden.input" (the stacked
encoder input, T rows of input_dim), "golden.enc_out" (T rows), "golden.proj_out" (one row per audio
token), "golden.prompt" (ids, the audio positions holding the audio token), "golden.audio_at" (the first
audio position), "golden.logits" (teacher-forced, prompt x vocabulary) and "golden.greedy" (the first
GREEDY_STEPS greedy tokens after the prompt).
"""
import json
import os
import sys

import numpy as np
import torch
from transformers import GraniteSpeechConfig, GraniteSpeechForConditionalGeneration

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "converters"))
from gguf_writer import GgufWriter, I32  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from seeded_case import NEAR_ONE, bias, containing, ending, input_width, norm_weight, reseed  # noqa: E402

SEED = 5
T_IN = 21  # stacked input rows: three attention blocks of 8 (the last one short), four projector windows
GREEDY_STEPS = 8
SPECIALS = ["<|end_of_text|>", "<|audio|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>"]
VOCAB = 96
N_MELS = 8

ENCODER = dict(input_dim=2 * N_MELS, num_layers=3, hidden_dim=32, feedforward_mult=4, num_heads=2, dim_head=16,
               output_dim=12, context_size=8, max_pos_emb=16, dropout=0.0, conv_kernel_size=5,
               conv_expansion_factor=2)
PROJECTOR = dict(model_type="blip_2_qformer", hidden_size=16, num_hidden_layers=2, num_attention_heads=2,
                 intermediate_size=32, encoder_hidden_size=32, cross_attention_frequency=1, hidden_act="gelu",
                 layer_norm_eps=1e-12, hidden_dropout_prob=0.0, attention_probs_dropout_prob=0.0,
                 max_position_embeddings=2048, position_embedding_type="absolute")
TEXT = dict(model_type="granite", vocab_size=VOCAB, hidden_size=32, intermediate_size=48, num_hidden_layers=2,
            num_attention_heads=4, num_key_value_heads=2, rms_norm_eps=1e-5, max_position_embeddings=512,
            rope_theta=10000.0, embedding_multiplier=3.0, logits_scaling=2.5, residual_multiplier=0.4,
            attention_multiplier=0.3, tie_word_embeddings=True, hidden_act="silu", eos_token_id=VOCAB - 5,
            bos_token_id=VOCAB - 5, pad_token_id=VOCAB - 3)


def pieces():
    base = [chr(c) for c in range(33, 33 + VOCAB - len(SPECIALS))]
    return base + SPECIALS


RULES = [(norm_weight, NEAR_ONE), (ending("LayerNorm.weight"), NEAR_ONE), (bias, 0.05), (ending("query"), 1.0),
         (containing("rel_pos_emb"), 0.5), (containing("embed_tokens"), 0.05)]


def out_gain(name):
    """The language model's output projections three times stronger."""
    return 3.0 if "language_model" in name and ("o_proj" in name or "down_proj" in name) else 1.0


def write_tokenizer(path):
    p = pieces()
    vocab = {piece: i for i, piece in enumerate(p) if piece not in SPECIALS}
    added = [{"id": i, "content": piece, "special": True} for i, piece in enumerate(p) if piece in SPECIALS]
    tok = {"model": {"type": "BPE", "vocab": vocab, "merges": []}, "added_tokens": added}
    with open(path, "w", encoding="utf-8") as f:
        json.dump(tok, f)


def main(out_dir):
    torch.manual_seed(0)
    cfg = GraniteSpeechConfig(encoder_config=ENCODER, projector_config=PROJECTOR, text_config=TEXT,
                              audio_token_index=VOCAB - 4, downsample_rate=2, window_size=6,
                              tie_word_embeddings=True, has_lora_adapter=False)
    model = GraniteSpeechForConditionalGeneration(cfg)
    reseed(model, SEED, RULES, fan_in=input_width, gain=out_gain)
    ckpt = os.path.join(out_dir, "checkpoint")
    model.save_pretrained(ckpt)
    write_tokenizer(os.path.join(ckpt, "tokenizer.json"))

    g = torch.Generator().manual_seed(SEED + 1)
    x = torch.randn(1, T_IN, 2 * N_MELS, generator=g)
    with torch.no_grad():
        enc = model.model.encoder(x).last_hidden_state
        proj = model.model.projector(enc)
        n_audio = proj.shape[1]
        audio_id = cfg.audio_token_index
        prompt = [VOCAB - 2, 10, 11, VOCAB - 1] + [audio_id] * n_audio + [20, 21, 22, VOCAB - 5, 5, VOCAB - 1]
        ids = torch.tensor([prompt])
        lm = model.model.language_model

        def logits_of(seq):
            emb = model.get_input_embeddings()(torch.tensor([seq]))
            emb[0, 4:4 + n_audio] = proj[0]
            h = lm(inputs_embeds=emb).last_hidden_state
            return model.lm_head(h) / cfg.text_config.logits_scaling

        logits = logits_of(prompt)[0]
        seq = list(prompt)
        greedy = []
        for _ in range(GREEDY_STEPS):
            nxt = int(torch.argmax(logits_of(seq)[0, -1]))
            greedy.append(nxt)
            seq.append(nxt)
    del ids

    w = GgufWriter()
    w.string("general.architecture", "granite_speech_case")
    w.tensor("golden.input", x[0].numpy().astype(np.float32))
    w.tensor("golden.enc_out", enc[0].numpy().astype(np.float32))
    w.tensor("golden.proj_out", proj[0].numpy().astype(np.float32))
    w.tensor("golden.prompt", np.array(prompt, dtype=np.int32), I32)
    w.tensor("golden.audio_at", np.array([4], dtype=np.int32), I32)
    w.tensor("golden.logits", logits.numpy().astype(np.float32))
    w.tensor("golden.greedy", np.array(greedy, dtype=np.int32), I32)
    w.write(os.path.join(out_dir, "golden.gguf"))
    print("greedy", greedy, "n_audio", n_audio)


if __name__ == "__main__":
    main(sys.argv[1])
