"""parakeet: the same seeded model (transformers' ParakeetForTDT or ParakeetForCTC at the 110M-class
FastConformer geometry, random weights, converted by our converter with F16 matrices) in
velora_bench_parakeet against transformers in FP32 on the benchmarks' 60 s recording: the features,
the encoder, the greedy decoder (the TDT loop, or the CTC head and its argmax) and the whole run."""
import os

from benchmark.cases import Case, Ours, run_phases, tokens_and_size

REFERENCE = "PyTorch (transformers ParakeetForTDT / ParakeetForCTC, FP32)"

# 17 blocks of width 512, 8 heads, feed-forward 2048, depthwise kernel 9, 256 subsampling channels.
ENCODER = dict(hidden_size=512, num_hidden_layers=17, num_attention_heads=8, intermediate_size=2048,
               conv_kernel_size=9, subsampling_conv_channels=256, num_mel_bins=80)
VOCAB = 1025  # 1024 pieces and the blank


def _case(head):
    model = f"{head}-f16.gguf"
    decode = "greedy TDT loop" if head == "tdt" else "CTC head and argmax"
    return Case(head, f"parakeet {head.upper()} 110M: the same seeded model, F16 matrices (velora) and FP32 (PyTorch)",
                {"front_end": "60 s log-mel features", "encoder": "60 s", "decoder": f"60 s, {decode}",
                 "run": "60 s recording"}, [
                    Ours("velora_bench_parakeet", "BM_ParakeetRun60s/threads:{threads}/f32:0",
                         run_phases(), tokens_and_size(), model=model),
                ])


CASES = [_case("tdt"), _case("ctc")]


def prepare(kit, cases):
    for case in cases:
        if not kit.has(f"{case.name}-hf"):
            kit.checkpoint(case.name, f"{case.name}-hf")
        if not kit.has(f"{case.name}-f16.gguf"):
            kit.convert("parakeet", f"{case.name}-hf", f"{case.name}-f16.gguf", "--f16")


def _model_class(case):
    from transformers import ParakeetForCTC, ParakeetForTDT

    return ParakeetForTDT if case.name == "tdt" else ParakeetForCTC


def checkpoint(case, out):
    import torch
    from transformers import ParakeetCTCConfig, ParakeetTDTConfig

    torch.manual_seed(0)
    if case.name == "tdt":
        config = ParakeetTDTConfig(vocab_size=VOCAB, blank_token_id=VOCAB - 1, pad_token_id=VOCAB - 1,
                                   decoder_hidden_size=640, num_decoder_layers=1, encoder_config=ENCODER)
    else:
        config = ParakeetCTCConfig(vocab_size=VOCAB, pad_token_id=VOCAB - 1, encoder_config=ENCODER)
    _model_class(case)(config).eval().save_pretrained(out)


def measure(case, threads, workdir):
    import torch
    from transformers import ParakeetFeatureExtractor

    from benchmark.timing import recording, timed

    model = _model_class(case).from_pretrained(os.path.join(workdir, f"{case.name}-hf")).eval()
    fe = ParakeetFeatureExtractor()
    audio = recording(60)
    blank = VOCAB - 1
    phases = {}
    with torch.inference_mode():
        def features():
            return fe(audio, sampling_rate=16000, return_tensors="pt")

        phases["front_end"], inputs = timed(features, reps=3)
        args = dict(input_features=inputs["input_features"], attention_mask=inputs["attention_mask"])
        if case.name == "ctc":
            phases["encoder"], enc = timed(lambda: model.encoder(**args), reps=2)
            phases["decoder"], _ = timed(
                lambda: model.ctc_head(enc.last_hidden_state.transpose(1, 2)).transpose(1, 2).argmax(dim=-1), reps=2)
            phases["run"], tokens = timed(lambda: model.generate(**features()), reps=2)
        else:
            # generate() runs the encoder through get_audio_features; for the decoder alone it hands
            # back the encoder output made beforehand.
            phases["encoder"], enc = timed(lambda: model.get_audio_features(**args, output_attention_mask=True),
                                           reps=2)
            model.get_audio_features = lambda **_: enc
            phases["decoder"], tokens = timed(lambda: model.generate(**args, decoder_start_token_id=blank).sequences,
                                              reps=2)
            del model.get_audio_features
            phases["run"], _ = timed(lambda: model.generate(**features(), decoder_start_token_id=blank), reps=2)
    if case.name == "ctc":
        ids = tokens[0].tolist()
        emitted = sum(1 for i, t in enumerate(ids) if t != blank and (i == 0 or t != ids[i - 1]))
    else:
        emitted = int((tokens[0, 1:] != blank).sum())
    return {"phases": phases, "info": {"tokens": emitted}}
