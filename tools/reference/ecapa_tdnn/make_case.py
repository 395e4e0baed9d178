"""The reference case of the ecapa_tdnn family: a seeded tiny ECAPA-TDNN in its maker's checkpoint
layout, and what the PyTorch network of network.py computes for one clip.

    tools/reference/run tools/reference/ecapa_tdnn/make_case.py OUT_DIR

Writes OUT_DIR/checkpoint/ (embedding_model.ckpt, classifier.ckpt, label_encoder.txt,
hyperparams.yaml), the input of `tools/convert ecapa_tdnn`, and OUT_DIR/golden.gguf with the clip
("audio"), its log-mel ("fe.mel", frames x mels), the named intermediates of the network in the
library's layout (frames x channels) and the raw scores ("cls.logits_raw"), all computed in double
precision from the float32 weights."""
import os
import sys

import torch

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, ".."))
sys.path.insert(0, os.path.join(here, "..", "..", "converters"))
import network  # noqa: E402
from ecapa_tdnn import filterbank  # noqa: E402
from gguf_writer import GgufWriter  # noqa: E402
from seeded_case import two_tones  # noqa: E402

CFG = {
    "n_mels": 24, "channels": [32, 32, 32, 32, 96], "kernel_sizes": [5, 3, 3, 3, 1],
    "dilations": [1, 2, 3, 4, 1], "res2net_scale": 8, "se_channels": 8, "attention_channels": 16,
    "asp_eps": 1e-12, "embedding_dim": 24, "classifier_hidden": 20, "classifier_leaky_slope": 0.01,
}
LABELS = [("en", "English"), ("de", "German"), ("fr", "French"), ("sw", "Swahili"), ("ja", "Japanese")]
SAMPLES = 8000  # 0.5 s: 51 frames


def randomise_norms(module, gen):
    for m in module.modules():
        if isinstance(m, torch.nn.BatchNorm1d):
            n = m.num_features
            m.running_mean.copy_(torch.randn(n, generator=gen) * 0.2)
            m.running_var.copy_(torch.rand(n, generator=gen) + 0.5)
            m.weight.data.copy_(1.0 + torch.randn(n, generator=gen) * 0.1)
            m.bias.data.copy_(torch.randn(n, generator=gen) * 0.1)


def clip():
    return two_tones(SAMPLES, 7, 220, 1250, 0.5, 0.2)


def write_checkpoint(path, emb, cls):
    os.makedirs(path, exist_ok=True)
    torch.save(emb.state_dict(), os.path.join(path, "embedding_model.ckpt"))
    torch.save(cls.state_dict(), os.path.join(path, "classifier.ckpt"))
    with open(os.path.join(path, "label_encoder.txt"), "w", encoding="utf-8") as f:
        for i, (code, name) in enumerate(LABELS):
            f.write(f"'{code}: {name}' => {i}\n")
        f.write("================\n'starting_index' => 0\n")
    with open(os.path.join(path, "hyperparams.yaml"), "w", encoding="utf-8") as f:
        f.write("# a seeded tiny model for the reference check\n")
        f.write(f"sample_rate: 16000\nn_mels: {CFG['n_mels']}\n\n")
        f.write("embedding_model:\n    input_size: !ref <n_mels>\n")
        f.write(f"    channels: {CFG['channels']}\n    kernel_sizes: {CFG['kernel_sizes']}\n")
        f.write(f"    dilations: {CFG['dilations']}\n")


def main(out_dir):
    torch.manual_seed(43)
    gen = torch.Generator().manual_seed(4343)
    cfg = dict(CFG, n_classes=len(LABELS))
    emb, cls = network.Embedding(cfg), network.Classifier(cfg)
    with torch.no_grad():
        randomise_norms(emb, gen)
        randomise_norms(cls, gen)
    emb.eval()
    cls.eval()
    write_checkpoint(os.path.join(out_dir, "checkpoint"), emb, cls)

    audio = clip()
    fb = torch.from_numpy(filterbank(CFG["n_mels"], 400)).double()
    mel = network.fbank(torch.from_numpy(audio).double(), fb, 400, 160, 400, 1e-10, 80.0)
    with torch.no_grad():
        logits, taps = network.run(emb.double(), cls.double(), mel)

    g = GgufWriter()
    g.string("reference.source", "tools/reference/ecapa_tdnn/make_case.py")
    g.tensor("audio", audio)
    g.tensor("fe.mel", mel.T.numpy())
    for name, t in taps.items():
        a = t.numpy()
        g.tensor(name, a.T if a.ndim == 2 else a)
    g.write(os.path.join(out_dir, "golden.gguf"))
    print("frames", mel.shape[1], "scores", [round(v, 5) for v in logits.tolist()])


if __name__ == "__main__":
    main(sys.argv[1])
