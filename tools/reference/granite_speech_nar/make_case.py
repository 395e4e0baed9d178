"""The granite_speech_nar reference case. transformers has no class for the non-autoregressive
model, so its pieces are checked one by one: transformers' granite speech CTC encoder (the conformer
with its middle CTC head and self-conditioning) over a seeded tiny geometry, the captured block
outputs and the BPE head's mass-weighted pooling written out by hand in torch, the windowed
cross-attention projector in torch, and transformers' Granite decoder layers without a mask (every
position sees every other) over audio embeddings followed by insertion slots.

    tools/reference/run tools/reference/granite_speech_nar/make_case.py OUT_DIR

OUT_DIR/checkpoint/ holds config.json, model.safetensors and tokenizer.json in the layout that
`tools/convert granite_speech_nar` reads: the encoder under "encoder." (transformers' names, the BPE
head as "encoder.out_bpe"), the projector under "projector." and the language model under
"language_model." (transformers' Granite names). OUT_DIR/golden.gguf holds "golden.input" (T stacked
rows), "golden.cat_out" (T rows of the captured blocks), "golden.ctc_logits", "golden.blank_probs",
"golden.window_mass", "golden.bpe_ids", "golden.proj_out" (every projector token), "golden.slots",
"golden.n_audio", "golden.text_logits" (one row per slot) and "golden.argmax".
"""
import json
import os
import sys

import numpy as np
import torch
from safetensors.torch import save_file
from transformers import GraniteConfig, GraniteModel
from transformers.models.granite_speech.configuration_granite_speech import GraniteSpeechEncoderConfig
from transformers.models.granite_speech.modeling_granite_speech import GraniteSpeechCTCEncoder

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "converters"))
from gguf_writer import GgufWriter, I32  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from seeded_case import NEAR_ONE, bias, containing, input_width, norm_weight, reseed  # noqa: E402

SEED = 7
T_IN = 21  # three attention blocks of 8 (the last one short), six BPE windows, four projector windows
N_MELS = 8
VOCAB = 96
EOS = VOCAB - 1
ENCODER = dict(input_dim=2 * N_MELS, num_layers=4, hidden_dim=32, feedforward_mult=4, num_heads=2, dim_head=16,
               output_dim=12, context_size=8, max_pos_emb=16, dropout=0.0, conv_kernel_size=5,
               conv_expansion_factor=2)
BPE = dict(bpe_output_dim=VOCAB + 1, bpe_pool_window=4, bpe_blank_id=0, self_cond_layer=2, layer_indices=[2, -1])
PROJECTOR = dict(num_layers=2, hidden_size=16, mlp_ratio=2, num_heads=2, encoder_dim=32, num_encoder_layers=2,
                 block_size=6, downsample_rate=2, llm_dim=32, layernorm_eps=1e-6)
TEXT = dict(model_type="granite", vocab_size=VOCAB, hidden_size=32, intermediate_size=48, num_hidden_layers=2,
            num_attention_heads=4, num_key_value_heads=2, rms_norm_eps=1e-5, max_position_embeddings=512,
            rope_theta=10000.0, embedding_multiplier=3.0, logits_scaling=2.5, residual_multiplier=0.4,
            attention_multiplier=0.3, tie_word_embeddings=True, hidden_act="silu", eos_token_id=EOS,
            bos_token_id=EOS, pad_token_id=EOS)
DRAFT = [10, 11, 12, 40, 41]


class ProjectorBlock(torch.nn.Module):
    def __init__(self, n, ratio, eps):
        super().__init__()
        self.norm_attn = torch.nn.LayerNorm(n, eps=eps)
        self.q, self.k, self.v, self.o = (torch.nn.Linear(n, n) for _ in range(4))
        self.norm_ffn = torch.nn.LayerNorm(n, eps=eps)
        self.fc1 = torch.nn.Linear(n, n * ratio)
        self.fc2 = torch.nn.Linear(n * ratio, n)

    def forward(self, q, kv, heads):
        b, nq, n = q.shape
        d = n // heads
        split = lambda t: t.view(b, t.shape[1], heads, d).transpose(1, 2)  # noqa: E731
        qh, kh, vh = split(self.q(self.norm_attn(q))), split(self.k(kv)), split(self.v(kv))
        att = torch.softmax(qh @ kh.transpose(-1, -2) / np.sqrt(d), dim=-1) @ vh
        q = q + self.o(att.transpose(1, 2).reshape(b, nq, n))
        return q + self.fc2(torch.nn.functional.silu(self.fc1(self.norm_ffn(q))))


class Projector(torch.nn.Module):
    """The windowed projector of the projector_config `p` (PROJECTOR's keys)."""

    def __init__(self, p=None):
        super().__init__()
        p = p or PROJECTOR
        self.p = p
        n, e, L = p["hidden_size"], p["encoder_dim"], p["num_encoder_layers"]
        self.layer_norms = torch.nn.ModuleList(torch.nn.LayerNorm(e, eps=p["layernorm_eps"]) for _ in range(L))
        self.layer_projector = torch.nn.Linear(e * L, n)
        self.query = torch.nn.Parameter(torch.zeros(1, p["block_size"] // p["downsample_rate"], n))
        self.window_positions = torch.nn.Parameter(torch.zeros(1, p["block_size"], n))
        self.blocks = torch.nn.ModuleList(ProjectorBlock(n, p["mlp_ratio"], p["layernorm_eps"])
                                          for _ in range(p["num_layers"]))
        self.out_norm = torch.nn.LayerNorm(n, eps=p["layernorm_eps"])
        self.out_linear = torch.nn.Linear(n, p["llm_dim"])

    def forward(self, captures):  # [T, E x L]
        p = self.p
        e, B, R = p["encoder_dim"], p["block_size"], p["downsample_rate"]
        parts = [ln(captures[:, i * e:(i + 1) * e]) for i, ln in enumerate(self.layer_norms)]
        y = torch.nn.functional.gelu(self.layer_projector(torch.cat(parts, dim=-1)))
        T, n = y.shape
        windows = -(-T // B)
        y = torch.cat([y, torch.zeros(windows * B - T, n)]).view(windows, B, n)
        kv = y + self.window_positions
        Q = B // R
        q = y[:, :Q * R].reshape(windows, Q, R, n).mean(dim=2) + self.query
        for blk in self.blocks:
            q = blk(q, kv, p["num_heads"])
        return self.out_linear(self.out_norm(q)).reshape(windows * Q, -1)


def top_level(*names):
    """A rule test: a parameter of a module itself (the prefix's own), by name."""
    return lambda name, p: name.partition(".")[2] in names


def encode(encoder, bpe, x):
    """The encoder's layers one by one: the middle CTC head's logits and blank probabilities, the
    captures of the layer indices (after the self-conditioning), and the pooled BPE head."""
    L = ENCODER["num_layers"]
    blocks = [k - 1 if k >= 1 else 0 if k == 0 else L + k for k in BPE["layer_indices"]]
    h = encoder.input_linear(x)
    captured = {}
    for b, layer in enumerate(encoder.layers):
        h = layer(h, attention_dists=encoder.attention_dists)
        if b + 1 == L // 2:
            logits = encoder.out(h)
            probs = torch.softmax(logits, dim=-1)
            h = h + encoder.out_mid(probs)
        captured[b] = h
    cat = torch.cat([captured[b] for b in blocks], dim=-1)[0]
    blank = probs[0, :, 0]
    P = BPE["bpe_pool_window"]
    T = h.shape[1]
    W = -(-T // P)
    m = torch.cat([1.0 - blank, torch.zeros(W * P - T)]).view(W, P)
    frames = torch.cat([h[0], torch.zeros(W * P - T, h.shape[2])]).view(W, P, -1)
    mass = m.sum(dim=1)
    weight = m / mass.clamp(min=1e-9)[:, None]
    pooled = (frames * weight[:, :, None]).sum(dim=1)
    ids = torch.argmax(bpe(pooled), dim=-1)
    return cat, logits[0], blank, mass, ids


def decode(lm, audio, slots):
    """One pass over the audio embeddings (as the projector gives them) and the slots' embeddings
    (scaled by the embedding multiplier) without a mask."""
    em = TEXT["embedding_multiplier"]
    h = torch.cat([audio, lm.embed_tokens(torch.tensor(slots)) * em])
    h = unmasked_pass(lm, h[None])[0, audio.shape[0]:]
    return h @ lm.embed_tokens.weight.T / TEXT["logits_scaling"]


def unmasked_pass(lm, h):
    """The Granite layers over h [1, T, width] without a mask (every position sees every other), then
    the final norm."""
    pos = torch.arange(h.shape[1])[None]
    pe = lm.rotary_emb(h, pos)
    for layer in lm.layers:
        out = layer(h, attention_mask=None, position_ids=pos, position_embeddings=pe)
        h = out[0] if isinstance(out, tuple) else out
    return lm.norm(h)


def write_checkpoint(ckpt, encoder, bpe, projector, lm):
    os.makedirs(ckpt, exist_ok=True)
    tensors = {}
    for prefix, module in (("encoder.", encoder), ("encoder.out_bpe.", bpe), ("projector.", projector),
                           ("language_model.", lm)):
        for name, t in module.state_dict().items():
            tensors[prefix + name] = t.contiguous().clone()
    tensors = {k: v for k, v in tensors.items() if not k.endswith("attention_dists")}
    save_file(tensors, os.path.join(ckpt, "model.safetensors"))
    cfg = dict(model_type="granite_speech_nar", encoder_config=dict(ENCODER, **BPE), projector_config=PROJECTOR,
               text_config=TEXT)
    with open(os.path.join(ckpt, "config.json"), "w") as f:
        json.dump(cfg, f, indent=1)
    pieces = [chr(c) for c in range(33, 33 + VOCAB - 1)] + ["<|end_of_text|>"]
    vocab = {p: i for i, p in enumerate(pieces[:-1])}
    tok = {"model": {"type": "BPE", "vocab": vocab, "merges": []},
           "added_tokens": [{"id": VOCAB - 1, "content": pieces[-1], "special": True}]}
    with open(os.path.join(ckpt, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tok, f)


def main(out_dir):
    torch.manual_seed(0)
    encoder = GraniteSpeechCTCEncoder(GraniteSpeechEncoderConfig(**ENCODER))
    bpe = torch.nn.Linear(ENCODER["hidden_dim"], BPE["bpe_output_dim"])
    projector = Projector()
    text_cfg = GraniteConfig(**{k: v for k, v in TEXT.items() if k != "model_type"})
    text_cfg._attn_implementation = "eager"
    lm = GraniteModel(text_cfg)
    reseed({"encoder.": encoder, "bpe.": bpe, "projector.": projector, "language_model.": lm}, SEED,
           [(norm_weight, NEAR_ONE), (bias, 0.05), (top_level("query", "window_positions"), 1.0),
            (containing("rel_pos_emb"), 0.5), (containing("embed_tokens"), 0.3)], fan_in=input_width)
    write_checkpoint(os.path.join(out_dir, "checkpoint"), encoder, bpe, projector, lm)

    g = torch.Generator().manual_seed(SEED + 1)
    x = torch.randn(1, T_IN, 2 * N_MELS, generator=g)
    slots = [EOS] * max(8, 2 * len(DRAFT) + 1)
    for i, d in enumerate(DRAFT):
        slots[2 * i + 1] = d
    with torch.no_grad():
        cat, ctc_logits, blank, mass, ids = encode(encoder, bpe, x)
        proj = projector(cat)
        n_audio = min(T_IN // PROJECTOR["downsample_rate"], proj.shape[0])
        logits = decode(lm, proj[:n_audio], slots)

    w = GgufWriter()
    w.string("general.architecture", "granite_speech_nar_case")
    w.tensor("golden.input", x[0].numpy().astype(np.float32))
    w.tensor("golden.cat_out", cat.numpy().astype(np.float32))
    w.tensor("golden.ctc_logits", ctc_logits.numpy().astype(np.float32))
    w.tensor("golden.blank_probs", blank.numpy().astype(np.float32))
    w.tensor("golden.window_mass", mass.numpy().astype(np.float32))
    w.tensor("golden.bpe_ids", ids.numpy().astype(np.int32), I32)
    w.tensor("golden.proj_out", proj.numpy().astype(np.float32))
    w.tensor("golden.slots", np.array(slots, dtype=np.int32), I32)
    w.tensor("golden.n_audio", np.array([n_audio], dtype=np.int32), I32)
    w.tensor("golden.text_logits", logits.numpy().astype(np.float32))
    w.tensor("golden.argmax", torch.argmax(logits, dim=-1).numpy().astype(np.int32), I32)
    w.write(os.path.join(out_dir, "golden.gguf"))
    print("bpe ids", ids.tolist(), "argmax", torch.argmax(logits, dim=-1).tolist(), "n_audio", n_audio)


if __name__ == "__main__":
    main(sys.argv[1])
