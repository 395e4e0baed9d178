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
import os
import sys

import numpy as np
import torch
from transformers import ParakeetEncoder, ParakeetEncoderConfig, ParakeetFeatureExtractor, Qwen3Config, \
    Qwen3ForCausalLM

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "converters"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import canary_qwen as converter  # noqa: E402
from audio_llm_case import LLM, pieces, prompt_run, reseed_part, text_ids, write_checkpoint, write_golden  # noqa: E402
from seeded_case import clip  # noqa: E402

ENCODER = dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4, intermediate_size=64,
               conv_kernel_size=9, subsampling_conv_channels=16, num_mel_bins=128, dropout=0.0,
               attention_dropout=0.0, activation_dropout=0.0, layerdrop=0.0, dropout_positions=0.0)
SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audioplaceholder|>"]


def main(out):
    os.makedirs(out, exist_ok=True)
    torch.manual_seed(0)
    vocab = pieces(SPECIALS)
    audio = clip()
    fe = ParakeetFeatureExtractor(feature_size=128)
    inputs = fe(audio, sampling_rate=16000, return_tensors="pt")
    feats, mask = inputs["input_features"], inputs["attention_mask"]
    n_valid = int(mask.sum())

    encoder = ParakeetEncoder(ParakeetEncoderConfig(**ENCODER))
    reseed_part(encoder, 1)
    proj = torch.nn.Linear(ENCODER["hidden_size"], LLM["hidden_size"])
    reseed_part(proj, 4)
    llm = Qwen3ForCausalLM(Qwen3Config(vocab_size=len(vocab), **LLM))
    reseed_part(llm, 2, embed_scale=0.3)

    with torch.no_grad():
        enc = encoder(input_features=feats, attention_mask=mask, output_attention_mask=True)
        t_valid = int(enc.attention_mask.sum())
        rows = proj(enc.last_hidden_state[0, :t_valid])
        im_start, im_end, loc = (vocab.index(s) for s in ("<|im_start|>", "<|im_end|>", "<|audioplaceholder|>"))
        prefix = [im_start] + text_ids("user\nTranscribe the following: ")
        suffix = [im_end] + text_ids("\n") + [im_start] + text_ids("assistant\n")
        prompt = prefix + [loc] * t_valid + suffix
        logits, seq = prompt_run(llm, prompt, rows, range(len(prefix), len(prefix) + t_valid))

    state = {"encoder." + k: v.contiguous() for k, v in encoder.state_dict().items()}
    state["projection.weight"] = proj.weight.detach().contiguous()
    state["projection.bias"] = proj.bias.detach().contiguous()
    cfg = {"model_type": "canary_qwen", "encoder_config": encoder.config.to_dict(),
           "audio_locator_tag": "<|audioplaceholder|>"}
    ckpt = write_checkpoint(out, state, cfg, fe, llm, vocab, SPECIALS)
    converter.convert([ckpt], os.path.join(out, "model.gguf"))

    write_golden(os.path.join(out, "golden.gguf"),
                 (("golden.audio", audio), ("golden.features", feats[0, :n_valid].numpy().astype(np.float32)),
                  ("golden.audio_rows", rows.numpy().astype(np.float32))), prompt, logits, seq)
    print("mel frames", n_valid, "encoder frames", t_valid, "prompt", len(prompt), "greedy", seq)


if __name__ == "__main__":
    main(sys.argv[1])
