"""granite_speech5_ctc at a geometry of the published model's size (16 conformer blocks of width
1024, 8 heads, feed-forward 4096, attention blocks of 200 frames, 80 mels with deltas, 16 384 CTC
classes; random weights on each side): velora_bench_granite5_ctc's 60 s run (F16 matrices, the frame
rate halved at blocks 4 and 8) against transformers' GraniteSpeechCTCEncoder (FP32, eval mode) on the
same recording. The transformers class has no subsampling: it runs every block at the full frame rate
(1.6x the block work of ours), with torchaudio's log-mel, deltas and stacking as its front end and the
final CTC projection and greedy collapse after it."""
from benchmark.phases import ctc_phases
from benchmark.cases import Case, Ours, run_phases, tokens_and_size

REFERENCE = "transformers 5.12 GraniteSpeechCTCEncoder (FP32, eval mode; no subsampling)"

N_MELS, VOCAB = 80, 16384
ENCODER = dict(input_dim=4 * N_MELS, num_layers=16, hidden_dim=1024, feedforward_mult=4, num_heads=8, dim_head=128,
               output_dim=VOCAB, context_size=200, max_pos_emb=512, dropout=0.0, conv_kernel_size=15,
               conv_expansion_factor=2)

CASES = [
    Case("transformers", "granite_speech5_ctc against transformers' GraniteSpeechCTCEncoder: random weights on "
         "each side", {"front_end": "60 s log-mel, deltas and stacking", "encoder": "encoder and CTC head",
                       "decoder": "greedy CTC collapse", "run": "60 s recording"}, [
             Ours("velora_bench_granite5_ctc", "BM_Granite5CtcRun60s/threads:{threads}",
                  run_phases(),
                  tokens_and_size()),
         ]),
]


def measure(case, threads, workdir):
    import torch
    import torchaudio
    from transformers.models.granite_speech.configuration_granite_speech import GraniteSpeechEncoderConfig
    from transformers.models.granite_speech.modeling_granite_speech import GraniteSpeechCTCEncoder

    from benchmark.timing import recording

    torch.set_num_threads(threads)
    torch.manual_seed(0)
    model = GraniteSpeechCTCEncoder(GraniteSpeechEncoderConfig(**ENCODER)).eval()
    mel_spec = torchaudio.transforms.MelSpectrogram(sample_rate=16000, n_fft=512, win_length=400, hop_length=160,
                                                    n_mels=N_MELS)
    audio = torch.tensor(recording(60), dtype=torch.float32)

    def front_end():
        mel = mel_spec(audio)
        T = 2 * ((audio.shape[-1] // 160 + 1) // 2)
        logmel = mel[:, :T].clamp(min=1e-10).log10()
        logmel = torch.maximum(logmel, logmel.max() - 8.0) / 4 + 1
        delta = torchaudio.functional.compute_deltas(logmel.unsqueeze(0), win_length=3, mode="replicate")[0]
        return torch.cat([logmel, delta], dim=0).T.reshape(1, T // 2, 4 * N_MELS)

    return ctc_phases(front_end, lambda x: model.out(model(x).last_hidden_state)[0], (0,))
