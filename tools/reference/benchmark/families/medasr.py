"""medasr at the published geometry (17 conformer blocks of width 512, 8 heads, feed-forward 2048,
depthwise kernel 32, subsampling kernel 5 to 256 channels, 128 mels, 512 CTC classes; random weights
on each side): velora_bench_medasr's 60 s run (F16 matrices) against transformers' LasrForCTC (FP32,
eval mode) on the same recording: LasrFeatureExtractor's log-mel, the encoder with its CTC head, and
the greedy collapse of the frame-wise classes."""
from benchmark.phases import ctc_phases
from benchmark.cases import Case, Ours, run_phases, tokens_and_size

REFERENCE = "transformers 5.12 LasrForCTC (FP32, eval mode)"

ENCODER = dict(hidden_size=512, num_hidden_layers=17, num_attention_heads=8, intermediate_size=2048,
               conv_kernel_size=32, subsampling_conv_channels=256, num_mel_bins=128, subsampling_conv_kernel_size=5,
               subsampling_conv_stride=2, max_position_embeddings=10000)
VOCAB = 512

CASES = [
    Case("transformers", "medasr against transformers' LasrForCTC: random weights on each side",
         {"front_end": "60 s log-mel features", "encoder": "encoder and CTC head", "decoder": "greedy CTC collapse",
          "run": "60 s recording"}, [
             Ours("velora_bench_medasr", "BM_MedAsrRun60s/threads:{threads}",
                  run_phases(),
                  tokens_and_size()),
         ]),
]


def measure(case, threads, workdir):
    import torch
    from transformers import LasrCTCConfig, LasrFeatureExtractor, LasrForCTC

    from benchmark.timing import recording

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    model = LasrForCTC(LasrCTCConfig(vocab_size=VOCAB, encoder_config=dict(ENCODER))).eval()
    fe = LasrFeatureExtractor(feature_size=128)
    audio = torch.tensor(recording(60), dtype=torch.float32)

    def front_end():
        return fe._torch_extract_fbank_features(audio[None, :]).to(torch.float32)

    return ctc_phases(front_end, lambda mel: model(input_features=mel).logits[0], (0, 1, 2, 3))
