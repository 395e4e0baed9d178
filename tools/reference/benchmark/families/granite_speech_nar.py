"""granite_speech_nar at the benchmark geometry (the granite speech encoder: 10 blocks of 1024, 8
heads, 80 mels; a two-block 1024-wide windowed projector; 10 of the 40 layers of the 2B-class Granite
language model; random weights on each side): velora_bench_granite_nar's 60 s run (F16 matrices)
against its pieces in torch, FP32, as tools/reference/granite_speech_nar/make_case.py checks them:
transformers' granite speech CTC encoder with the BPE head's pooling and the projector, then
transformers' Granite layers in one pass without a mask over the audio tokens and the slots of a draft
of one token per BPE window. transformers has no class for the whole model."""
from benchmark.cases import Case, Ours, counter, run_phases

REFERENCE = "PyTorch pieces (transformers GraniteSpeechCTCEncoder and Granite layers, FP32)"

LAYERS = 10
ENCODER = dict(input_dim=160, num_layers=10, hidden_dim=1024, feedforward_mult=4, num_heads=8, output_dim=42,
               context_size=200, max_pos_emb=512, dropout=0.0, conv_kernel_size=15, conv_expansion_factor=2)
PROJECTOR = dict(num_layers=2, hidden_size=1024, mlp_ratio=4, num_heads=16, encoder_dim=1024, num_encoder_layers=2,
                 block_size=15, downsample_rate=5, llm_dim=2048, layernorm_eps=1e-6)
TEXT = dict(vocab_size=100352, hidden_size=2048, intermediate_size=8192, num_hidden_layers=LAYERS,
            num_attention_heads=32, num_key_value_heads=8, rms_norm_eps=1e-5, rope_theta=10000.0,
            max_position_embeddings=131072, tie_word_embeddings=True, embedding_multiplier=12.0,
            logits_scaling=8.0, residual_multiplier=0.22, attention_multiplier=0.015625)
POOL = 4

CASES = [
    Case("pieces", f"granite_speech_nar (encoder 10 x 1024, projector 2 x 1024, {LAYERS} of 40 language-model "
         "layers, 100352 pieces): random weights, F16 matrices (velora) and FP32 (PyTorch)",
         {"front_end": "60 s log-mel features", "encoder": "encoder, BPE head and projector",
          "decoder": "one non-causal pass over audio tokens and slots", "run": "60 s recording"}, [
             Ours("velora_bench_granite_nar", "BM_GraniteNarRun60s/threads:{threads}",
                  run_phases(),
                  {"audio tokens": counter("audio_tokens"), "file MiB": counter("file_MiB")}),
         ]),
]


def measure(case, threads, workdir):
    import os
    import sys

    import torch
    from transformers import GraniteConfig, GraniteModel
    from transformers.models.granite_speech.configuration_granite_speech import GraniteSpeechEncoderConfig
    from transformers.models.granite_speech.modeling_granite_speech import GraniteSpeechCTCEncoder

    from benchmark.timing import timed

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "granite_speech_nar"))
    from make_case import Projector, unmasked_pass  # noqa: E402

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    T = 60 * 100 // 2  # stacked frames of 60 s
    with torch.inference_mode():
        encoder = GraniteSpeechCTCEncoder(GraniteSpeechEncoderConfig(**ENCODER)).eval()
        bpe = torch.nn.Linear(ENCODER["hidden_dim"], TEXT["vocab_size"] + 1)
        projector = Projector(PROJECTOR).eval()
        cfg = GraniteConfig(**TEXT)
        cfg._attn_implementation = "eager"  # no mask: every position sees every other
        lm = GraniteModel(cfg).eval()
        x = torch.randn(1, T, ENCODER["input_dim"])

        def encode():
            h = encoder.input_linear(x)
            captured = []
            for b, layer in enumerate(encoder.layers):
                h = layer(h, attention_dists=encoder.attention_dists)
                if b + 1 == ENCODER["num_layers"] // 2:
                    probs = torch.softmax(encoder.out(h), dim=-1)
                    h = h + encoder.out_mid(probs)
                    captured.append(h)
            captured.append(h)
            m = (1.0 - probs[0, :, 0]).view(-1, POOL)
            weight = m / m.sum(dim=1).clamp(min=1e-9)[:, None]
            pooled = (h[0].view(-1, POOL, h.shape[2]) * weight[:, :, None]).sum(dim=1)
            draft = torch.argmax(bpe(pooled), dim=-1)
            return projector(torch.cat(captured, dim=-1)[0]), draft

        def decode(audio, draft):
            slots = torch.full((2 * draft.numel() + 1,), 0, dtype=torch.long)
            slots[1::2] = draft.clamp(max=TEXT["vocab_size"] - 1)
            h = torch.cat([audio, lm.embed_tokens(slots) * TEXT["embedding_multiplier"]])[None]
            h = unmasked_pass(lm, h)[0, audio.shape[0]:]
            return torch.argmax(h @ lm.embed_tokens.weight.T, dim=-1)

        enc_s, (proj, draft) = timed(encode, reps=1, warmup=0)
        audio = proj[:T // PROJECTOR["downsample_rate"]]
        dec_s, _ = timed(lambda: decode(audio, draft), reps=1, warmup=0)
    return {"phases": {"encoder": enc_s, "decoder": dec_s, "run": enc_s + dec_s},
            "info": {"audio tokens": float(audio.shape[0])}}
