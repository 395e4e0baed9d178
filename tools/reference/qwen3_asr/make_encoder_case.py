"""The qwen3_asr audio encoder reference case: a seeded tiny Qwen3OmniMoeAudioEncoder from
transformers (chunked stride-2 convolutions, sinusoidal positions per chunk, a transformer over the
valid tokens of all chunks, the two-layer projector) on fixed log-mel features. n_window_infer covers
the whole input, so attention is full, as in the family's encoder.

    tools/reference/run tools/reference/qwen3_asr/make_encoder_case.py OUT.gguf

OUT.gguf holds the "enc." tensors under the qwen3_asr names, the geometry under "case." keys and the
golden tensors "golden.mel" (mels x frames) and "golden.encoder" (valid tokens x output_dim).
"""
import os
import sys

import numpy as np
import torch
from transformers.models.qwen3_omni_moe.configuration_qwen3_omni_moe import Qwen3OmniMoeAudioEncoderConfig
from transformers.models.qwen3_omni_moe.modeling_qwen3_omni_moe import Qwen3OmniMoeAudioEncoder

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "converters"))
from gguf_writer import GgufWriter  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from seeded_case import NEAR_ONE, bias, reseed  # noqa: E402

CONFIG = dict(num_mel_bins=16, encoder_layers=2, encoder_attention_heads=2, encoder_ffn_dim=64, d_model=32,
              output_dim=24, downsample_hidden_size=4, n_window=50, n_window_infer=100000, conv_chunksize=500,
              max_source_positions=1500, activation_function="gelu", dropout=0.0, attention_dropout=0.0,
              activation_dropout=0.0)
FRAMES = 237  # two chunks of 100 frames and one of 37: 13 + 13 + 5 tokens
SEED = 3

LAYER = {
    "self_attn_layer_norm.weight": "norm_attn.weight", "self_attn_layer_norm.bias": "norm_attn.bias",
    "self_attn.q_proj.weight": "attn.q.weight", "self_attn.q_proj.bias": "attn.q.bias",
    "self_attn.k_proj.weight": "attn.k.weight", "self_attn.k_proj.bias": "attn.k.bias",
    "self_attn.v_proj.weight": "attn.v.weight", "self_attn.v_proj.bias": "attn.v.bias",
    "self_attn.out_proj.weight": "attn.out.weight", "self_attn.out_proj.bias": "attn.out.bias",
    "final_layer_norm.weight": "norm_ffn.weight", "final_layer_norm.bias": "norm_ffn.bias",
    "fc1.weight": "ffn.fc1.weight", "fc1.bias": "ffn.fc1.bias", "fc2.weight": "ffn.fc2.weight",
    "fc2.bias": "ffn.fc2.bias",
}
TOP = {
    "conv2d1.weight": "enc.conv.0.weight", "conv2d1.bias": "enc.conv.0.bias",
    "conv2d2.weight": "enc.conv.1.weight", "conv2d2.bias": "enc.conv.1.bias",
    "conv2d3.weight": "enc.conv.2.weight", "conv2d3.bias": "enc.conv.2.bias",
    "conv_out.weight": "enc.conv_out.weight", "ln_post.weight": "enc.ln_post.weight",
    "ln_post.bias": "enc.ln_post.bias", "proj1.weight": "enc.proj1.weight", "proj1.bias": "enc.proj1.bias",
    "proj2.weight": "enc.proj2.weight", "proj2.bias": "enc.proj2.bias",
}


RULES = [(lambda name, p: "layer_norm.weight" in name or name == "ln_post.weight", NEAR_ONE), (bias, 0.1)]


def main(out):
    torch.manual_seed(0)
    cfg = Qwen3OmniMoeAudioEncoderConfig(**CONFIG)
    cfg._attn_implementation = "eager"
    model = Qwen3OmniMoeAudioEncoder(cfg)
    reseed(model, SEED, RULES)
    mel = np.random.default_rng(11).standard_normal((CONFIG["num_mel_bins"], FRAMES)).astype(np.float32) * 0.5
    with torch.no_grad():
        enc = model(input_features=torch.from_numpy(mel), feature_lens=torch.tensor([FRAMES])).last_hidden_state
    w = GgufWriter()
    for key in ("num_mel_bins", "encoder_layers", "encoder_attention_heads", "encoder_ffn_dim", "d_model",
                "output_dim", "downsample_hidden_size", "n_window"):
        w.u32("case." + key, CONFIG[key])
    sd = {k: v.detach().numpy() for k, v in model.state_dict().items()}
    for src, dst in TOP.items():
        w.tensor(dst, sd[src])
    for i in range(CONFIG["encoder_layers"]):
        for src, dst in LAYER.items():
            w.tensor(f"enc.blocks.{i}.{dst}", sd[f"layers.{i}.{src}"])
    w.tensor("golden.mel", mel)
    w.tensor("golden.encoder", enc.numpy().astype(np.float32))
    w.write(out)
    print("encoder", tuple(enc.shape))


if __name__ == "__main__":
    main(sys.argv[1])
