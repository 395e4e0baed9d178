"""The audio-LLM decoder reference case: a seeded tiny Qwen3ForCausalLM from transformers (grouped
queries, RMS-normalised queries and keys, tied head), its weights under the qwen3_asr decoder tensor
names, with the teacher-forced logits of a fixed prompt and the greedy continuation.

    tools/reference/run tools/reference/qwen3_asr/make_decoder_case.py OUT.gguf [CONFIG]

CONFIG names the geometry (default qwen3_asr; canary_qwen: three heads a key/value head, three
layers, a wider feed-forward; qwen3_asr_q8: every matrix row a whole number of Q8_0 blocks of 32 and
an 80-token prompt, enough rows for the prefill's large-product kernel). OUT.gguf holds the "dec." tensors, the geometry under "case." keys and the golden tensors
"golden.prompt" (the teacher-forced ids), "golden.logits" (ids x vocabulary) and "golden.greedy"
(the prompt's first GREEDY_STEPS greedy tokens).
"""
import os
import sys

import numpy as np
import torch
from transformers import Qwen3Config, Qwen3ForCausalLM

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "converters"))
from gguf_writer import GgufWriter, I32  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from seeded_case import NEAR_ONE, containing, gain_on, input_width, reseed  # noqa: E402

CONFIG = dict(vocab_size=96, hidden_size=32, intermediate_size=48, num_hidden_layers=2, num_attention_heads=4,
              num_key_value_heads=2, head_dim=8, rms_norm_eps=1e-6, rope_theta=1000000.0,
              max_position_embeddings=256, tie_word_embeddings=True, attention_bias=False, eos_token_id=None,
              bos_token_id=None, pad_token_id=None)
CONFIGS = {
    "qwen3_asr": CONFIG,
    "canary_qwen": dict(CONFIG, vocab_size=128, hidden_size=48, intermediate_size=80, num_hidden_layers=3,
                        num_attention_heads=6, num_key_value_heads=2, head_dim=8, max_position_embeddings=512),
    "qwen3_asr_q8": dict(CONFIG, hidden_size=64, intermediate_size=128, head_dim=16),
}
PROMPT = [3, 17, 42, 8, 91, 60, 5, 23, 77, 12, 33]
PROMPTS = {"qwen3_asr_q8": [(i * 37 + 3) % 96 for i in range(80)]}
GREEDY_STEPS = 12
SEED = 2
# Small tied embeddings and strong output projections: the residual stream is not just the fed-back
# token, so the greedy tokens vary.
EMBED_SCALE = 0.05
OUT_GAIN = 3.0

BLOCK = {
    "input_layernorm.weight": "norm_attn.weight", "post_attention_layernorm.weight": "norm_ffn.weight",
    "self_attn.q_proj.weight": "attn.q.weight", "self_attn.k_proj.weight": "attn.k.weight",
    "self_attn.v_proj.weight": "attn.v.weight", "self_attn.o_proj.weight": "attn.o.weight",
    "self_attn.q_norm.weight": "attn.q_norm.weight", "self_attn.k_norm.weight": "attn.k_norm.weight",
    "mlp.gate_proj.weight": "ffn.gate.weight", "mlp.up_proj.weight": "ffn.up.weight",
    "mlp.down_proj.weight": "ffn.down.weight",
}


RULES = [(containing("norm"), NEAR_ONE), (containing("embed_tokens"), EMBED_SCALE)]


def main(out, name="qwen3_asr"):
    config = CONFIGS[name]
    torch.manual_seed(0)
    model = Qwen3ForCausalLM(Qwen3Config(**config))
    reseed(model, SEED, RULES, fan_in=input_width, gain=gain_on(OUT_GAIN, "o_proj", "down_proj"))
    prompt = PROMPTS.get(name, PROMPT)
    ids = torch.tensor([prompt])
    with torch.no_grad():
        logits = model(input_ids=ids).logits[0].numpy()
        seq = model.generate(input_ids=ids, max_new_tokens=GREEDY_STEPS, min_new_tokens=GREEDY_STEPS,
                             do_sample=False, num_beams=1)[0].tolist()[len(prompt):]
    w = GgufWriter()
    for key in ("vocab_size", "hidden_size", "intermediate_size", "num_hidden_layers", "num_attention_heads",
                "num_key_value_heads", "head_dim", "max_position_embeddings"):
        w.u32("case." + key, config[key])
    w.f32("case.rms_norm_eps", config["rms_norm_eps"])
    w.f32("case.rope_theta", config["rope_theta"])
    sd = {k: v.detach().numpy() for k, v in model.state_dict().items()}
    w.tensor("dec.token_embd.weight", sd["model.embed_tokens.weight"])
    w.tensor("dec.output_norm.weight", sd["model.norm.weight"])
    for i in range(config["num_hidden_layers"]):
        for src, dst in BLOCK.items():
            w.tensor(f"dec.blocks.{i}.{dst}", sd[f"model.layers.{i}.{src}"])
    w.tensor("golden.prompt", np.array(prompt, dtype=np.int32), I32)
    w.tensor("golden.logits", logits.astype(np.float32))
    w.tensor("golden.greedy", np.array(seq, dtype=np.int32), I32)
    w.write(out)
    print("greedy", seq)


if __name__ == "__main__":
    main(*sys.argv[1:3])
