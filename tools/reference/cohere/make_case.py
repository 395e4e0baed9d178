"""The cohere reference case: a seeded tiny CohereAsrForConditionalGeneration (2 conformer blocks of
width 16, 2 decoder layers of width 16, 40 pieces with the prompt pieces), converted to GGUF, with its
log-mel features, encoder output (after the bridge to the decoder width), teacher-forced logits of the
prompt and the greedy tokens, and the greedy tokens on a fixed 1 s clip.

    tools/reference/run tools/reference/cohere/make_case.py OUT_DIR

Writes into OUT_DIR: checkpoint/ (the seeded model as transformers saves it, with a tokenizer.json),
model.gguf (its conversion), audio.f32 (16 kHz samples), features.f32 (mels x frames, the layout
of the library's front end), encoder.f32 (frames x hidden), logits.f32 (one row of raw logits per
forced token) and tokens.txt ("prompt", "forced" and "greedy" lines of token ids).
"""
import json
import os
import sys

import torch
from transformers import CohereAsrConfig, CohereAsrFeatureExtractor, CohereAsrForConditionalGeneration

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "converters"))
import hf_cohere_asr  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from encdec_case import clip, greedy, save_f32, write_tokens  # noqa: E402
from seeded_case import CONFORMER_RULES, reseed  # noqa: E402

MARK = "\u2581"
PIECES = ["<unk>", "<|endoftext|>", "<pad>", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>",
          "<|en|>", "<|de|>", "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>", MARK]
PIECES += [chr(c) for c in range(ord("a"), ord("z") + 1)]
PIECES += [MARK + "hello"]
EOS = 1
MAX_TOKENS = 12
PROMPT = [12, 3, 4, 5, 6, 6, 8, 9, 10, 11]
ENCODER = dict(hidden_size=16, num_hidden_layers=2, num_attention_heads=2, intermediate_size=32, conv_kernel_size=5,
               subsampling_conv_channels=4, num_mel_bins=128, max_position_embeddings=5000, scale_input=False)


def main(out):
    os.makedirs(out, exist_ok=True)
    torch.manual_seed(0)
    audio = clip()
    save_f32(os.path.join(out, "audio.f32"), audio)
    fe = CohereAsrFeatureExtractor(dither=0.0)
    inputs = fe(audio, sampling_rate=16000, return_tensors="pt")
    feats = inputs["input_features"]
    mask = inputs.get("attention_mask")
    n_valid = int(mask.sum()) if mask is not None else feats.shape[1]
    save_f32(os.path.join(out, "features.f32"), feats[0, :n_valid].numpy().T)

    cfg = CohereAsrConfig(vocab_size=len(PIECES), hidden_size=16, num_hidden_layers=2, num_attention_heads=2,
                          intermediate_size=32, max_position_embeddings=64, hidden_act="relu", encoder_config=ENCODER,
                          tie_word_embeddings=False, pad_token_id=2, eos_token_id=EOS, bos_token_id=4,
                          decoder_start_token_id=4)
    model = CohereAsrForConditionalGeneration(cfg)
    reseed(model, 5, CONFORMER_RULES)
    with torch.no_grad():
        # The head is the token embedding.
        model.proj_out.weight.copy_(model.model.decoder.embed_tokens.weight)
    d = os.path.join(out, "checkpoint")
    model.save_pretrained(d)
    os.remove(os.path.join(d, "generation_config.json"))
    with open(os.path.join(d, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump({"model": {"vocab": {p: i for i, p in enumerate(PIECES)}}, "added_tokens": []}, f)
    hf_cohere_asr.convert([d], os.path.join(out, "model.gguf"))

    with torch.no_grad():
        enc = model.model.encoder(input_features=feats, attention_mask=mask).last_hidden_state
        bridged = model.model.decoder.proj(enc)
        save_f32(os.path.join(out, "encoder.f32"), bridged[0].numpy())
        # Greedy decoding by the model's own forward pass, without generate()'s logits processors.
        def logits_of(seq):
            return model(input_features=feats, attention_mask=mask, decoder_input_ids=torch.tensor([seq])).logits[0]

        tokens = greedy(lambda seq: logits_of(seq)[-1], PROMPT, EOS, MAX_TOKENS)
        forced = PROMPT + tokens
        save_f32(os.path.join(out, "logits.f32"), logits_of(forced).numpy())
    write_tokens(out, PROMPT, forced, tokens)
    print("frames", n_valid, "encoder frames", enc.shape[1], "greedy", tokens)


if __name__ == "__main__":
    main(sys.argv[1])
