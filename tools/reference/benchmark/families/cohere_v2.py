"""cohere_v2: no implementation of the architecture exists in the reference environment, so only our
side is measured: velora_bench_cohere_v2 at the published model's widths (12 encoder and 4 decoder blocks) (random weights, F16
matrices, promoted to F32 on the CPU) on the benchmarks' 60 s recording, cut into two long-form
pieces: the encoder, the decoder with the word alignment, and the whole run. The reference columns
stay empty."""
from benchmark.cases import Case, Ours, ms, real_time

REFERENCE = "none (no implementation of cohere_v2 in the reference environment)"

CASES = [
    Case("published", "cohere_v2 at the published widths, F16 matrices, random weights",
         {"encoder": "60 s in two pieces", "decoder": "both pieces, greedy, with word alignment",
          "run": "60 s recording"}, [
             Ours("velora_bench_cohere_v2", "BM_CohereV2Run60s/threads:{threads}",
                  {"encoder": ms("encode_ms"), "decoder": ms("decode_ms"), "run": real_time},
                  {}),
         ]),
]


def measure(case, threads, workdir):
    return {"phases": {}, "info": {}}
