"""granite_speech's language model at the 2B-class widths, random weights on each side: the audio-LLM
decoder kit with the Granite multipliers in velora_bench_granite (F16 matrices; in the decoder-q8_0 case
the same model file with the decoder's matrices quantized to Q8_0, the storage of tools/convert --type
q8_0) against transformers' GraniteForCausalLM in FP32 (a 200-token prompt prefilled into an empty cache, then greedy steps with
the cache). 10 of the published 40 layers on both sides (as velora_bench_granite), so that the FP32
reference fits beside other work on a shared machine."""
from benchmark.phases import causal_lm_phases
from benchmark.cases import Case, Ours, ms, real_time

REFERENCE = "PyTorch (transformers GraniteForCausalLM, FP32)"

LAYERS = 10
DECODER = dict(vocab_size=100352, hidden_size=2048, intermediate_size=8192, num_hidden_layers=LAYERS,
               num_attention_heads=32, num_key_value_heads=8, rms_norm_eps=1e-5, rope_theta=10000.0,
               max_position_embeddings=131072, tie_word_embeddings=True, embedding_multiplier=12.0,
               logits_scaling=8.0, residual_multiplier=0.22, attention_multiplier=0.015625,
               eos_token_id=None, bos_token_id=None, pad_token_id=None)
PROMPT, STEPS = 200, 32

CASES = [
    Case("decoder", f"granite_speech language model ({LAYERS} layers, hidden 2048, 100352 pieces): random weights, "
         "F16 matrices (velora) and FP32 (PyTorch)",
         {"prefill": f"{PROMPT}-token prompt", "decode": f"{STEPS} greedy steps after the prompt"}, [
             Ours("velora_bench_granite", "BM_GranitePrefill200/threads:{threads}", {"prefill": real_time}),
             Ours("velora_bench_granite", "BM_GraniteDecodeToken/threads:{threads}",
                  {"decode": ms("ms_per_token")}),
         ]),
    Case("decoder-q8_0", f"granite_speech language model ({LAYERS} layers, hidden 2048, 100352 pieces): the same "
         "random weights, Q8_0 matrices (velora) and FP32 (PyTorch)",
         {"prefill": f"{PROMPT}-token prompt", "decode": f"{STEPS} greedy steps after the prompt"}, [
             Ours("velora_bench_granite", "BM_GranitePrefill200Q8/threads:{threads}", {"prefill": real_time}),
             Ours("velora_bench_granite", "BM_GraniteDecodeTokenQ8/threads:{threads}",
                  {"decode": ms("ms_per_token")}),
         ]),
]


def measure(case, threads, workdir):
    import torch
    from transformers import GraniteConfig, GraniteForCausalLM

    torch.manual_seed(0)
    with torch.inference_mode():
        model = GraniteForCausalLM(GraniteConfig(**DECODER)).eval()
        phases = causal_lm_phases(model, DECODER["vocab_size"], PROMPT, STEPS)
    return {"phases": phases, "info": {}}
