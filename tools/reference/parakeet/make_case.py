"""The parakeet reference case: seeded tiny ParakeetForCTC, ParakeetForRNNT and ParakeetForTDT models,
converted to GGUF, with their log-mel features, encoder output and greedy tokens on a fixed clip, and
the encoder output and tokens on a long clip (longer than 256 encoder frames, so that an encoder that
attends to a local window only differs from the reference at both ends).

    tools/reference/run tools/reference/parakeet/make_case.py OUT_DIR

Writes into OUT_DIR: audio.f32 (16 kHz samples), features.f32 (the valid log-mel frames, frames x
mels), and for each head <head>.gguf, <head>.encoder.f32 (frames x d_model) and <head>.tokens.txt
("tokens", "frames" and "durations" lines of integers); long.<head>.encoder.f32 and long.<head>.tokens.txt
for the long clip, which the test rebuilds from audio.f32 (see long_clip). The seeded RNN-T model emits
about eight tokens a frame: its 2,500 decisions on the long clip include near-ties (margins of 1e-6)
that float rounding decides, so the long clip has no RNN-T tokens file.
"""
import os
import sys
import tempfile

import numpy as np
import torch
from transformers import (ParakeetCTCConfig, ParakeetFeatureExtractor, ParakeetForCTC, ParakeetForRNNT,
                          ParakeetForTDT, ParakeetRNNTConfig, ParakeetTDTConfig)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "converters"))
import hf_parakeet  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from seeded_case import CONFORMER_RULES, clip, reseed, save_f32, write_token_lines  # noqa: E402

VOCAB = 33  # 32 pieces and the blank
ENCODER = dict(hidden_size=32, num_hidden_layers=2, num_attention_heads=4, intermediate_size=64,
               conv_kernel_size=9, subsampling_conv_channels=16, num_mel_bins=80, dropout=0.0,
               attention_dropout=0.0, activation_dropout=0.0, layerdrop=0.0)
LONG_SECONDS = 24


def long_clip(audio):
    """LONG_SECONDS copies of the 1 s clip, the k-th rotated by 2003 k samples and scaled by 0.4 + 0.04 k
    (a gain rounded to float32): exact in float32, so the test builds the same samples. On this clip
    the greedy decisions of the CTC and TDT models have logit margins of at least 1e-3."""
    parts = [np.roll(audio, 2003 * k) * np.float32(0.4 + 0.04 * k) for k in range(LONG_SECONDS)]
    return np.concatenate(parts).astype(np.float32)


def main(out):
    os.makedirs(out, exist_ok=True)
    torch.manual_seed(0)
    audio = clip()
    save_f32(os.path.join(out, "audio.f32"), audio)
    fe = ParakeetFeatureExtractor()
    inputs = fe(audio, sampling_rate=16000, return_tensors="pt")
    feats, mask = inputs["input_features"], inputs["attention_mask"]
    n_valid = int(mask.sum())
    save_f32(os.path.join(out, "features.f32"), feats[0, :n_valid].numpy())

    ctc = ParakeetForCTC(ParakeetCTCConfig(vocab_size=VOCAB, pad_token_id=VOCAB - 1, encoder_config=ENCODER))
    # Weights large enough that the tiny models' decisions are not all the same.
    reseed(ctc, 1, CONFORMER_RULES)
    tdt = ParakeetForTDT(ParakeetTDTConfig(vocab_size=VOCAB, blank_token_id=VOCAB - 1, pad_token_id=VOCAB - 1,
                                           decoder_hidden_size=16, num_decoder_layers=1,
                                           durations=[0, 1, 2, 3, 4], encoder_config=ENCODER))
    reseed(tdt, 2, CONFORMER_RULES)
    rnnt = ParakeetForRNNT(ParakeetRNNTConfig(vocab_size=VOCAB, blank_token_id=VOCAB - 1, pad_token_id=VOCAB - 1,
                                              decoder_hidden_size=16, num_decoder_layers=2, encoder_config=ENCODER))
    reseed(rnnt, 3, CONFORMER_RULES)
    with torch.no_grad():
        # The first prediction step starts from the blank; a zero blank embedding makes that the
        # all-zero predictor input.
        for model in (tdt, rnnt):
            model.decoder.embedding.weight[VOCAB - 1].zero_()
        # Favour the blank a little, so that the RNN-T model moves on from frames.
        rnnt.joint.head.bias[VOCAB - 1] += 1.5

    long_inputs = fe(long_clip(audio), sampling_rate=16000, return_tensors="pt")
    for head, model in (("ctc", ctc), ("tdt", tdt), ("rnnt", rnnt)):
        with tempfile.TemporaryDirectory() as d:
            model.save_pretrained(d)
            hf_parakeet.convert([d], os.path.join(out, head + ".gguf"))
        t_valid, n_tokens = write_case(model, head, feats, mask, os.path.join(out, head))
        print(head, "frames", n_valid, "encoder frames", t_valid, "tokens", n_tokens)
        t_valid, n_tokens = write_case(model, head, long_inputs["input_features"], long_inputs["attention_mask"],
                                       os.path.join(out, "long." + head), tokens=head != "rnnt")
        print("long", head, "encoder frames", t_valid, "tokens", n_tokens)


def write_case(model, head, feats, mask, stem, tokens=True):
    """Writes STEM.encoder.f32 and (with tokens) STEM.tokens.txt; returns the valid encoder frames and
    the token count."""
    with torch.no_grad():
        enc = model.encoder(input_features=feats, attention_mask=mask, output_attention_mask=True)
        t_valid = int(enc.attention_mask.sum())
        save_f32(stem + ".encoder.f32", enc.last_hidden_state[0, :t_valid].numpy())
        if not tokens:
            return t_valid, 0
        tokens, frames, durations = [], [], []
        if head == "ctc":
            ids = model.generate(input_features=feats, attention_mask=mask)[0, :t_valid].tolist()
            prev = -1
            for j, h in enumerate(ids):
                if h != prev and h != VOCAB - 1:
                    tokens.append(h)
                    frames.append(j)
                    durations.append(1)
                prev = h
        else:
            g = model.generate(input_features=feats, attention_mask=mask, decoder_start_token_id=VOCAB - 1)
            seq, dur = g.sequences[0].tolist(), g.durations[0].tolist()
            frame = 0
            for k in range(1, len(seq)):
                if seq[k] != VOCAB - 1:
                    tokens.append(seq[k])
                    frames.append(frame)
                    # RNN-T steps report frame advances; its tokens last one frame.
                    durations.append(dur[k] if head == "tdt" else 1)
                frame += dur[k]
    write_token_lines(stem + ".tokens.txt", (("tokens", tokens), ("frames", frames), ("durations", durations)))
    return t_valid, len(tokens)


if __name__ == "__main__":
    main(sys.argv[1])
