"""Writes tests/reference/transducer/lstm_step.gguf: a seeded two-layer torch nn.LSTM (hidden 8) and
three steps of it from a non-zero state, each fed one row of an embedding table, for the host LSTM step
of the transducer kit.

    tools/reference/run tools/reference/transducer/make_lstm_case.py OUT.gguf
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from gguf_writer import GgufWriter, I32  # noqa: E402

HIDDEN = 8
LAYERS = 2
VOCAB = 5
TOKENS = [3, 0, 4]


def main(out):
    torch.manual_seed(20260101)
    lstm = torch.nn.LSTM(input_size=HIDDEN, hidden_size=HIDDEN, num_layers=LAYERS)
    embed = torch.randn(VOCAB, HIDDEN)
    h = torch.randn(LAYERS, 1, HIDDEN) * 0.5
    c = torch.randn(LAYERS, 1, HIDDEN) * 0.5
    w = GgufWriter()
    w.u32("case.hidden", HIDDEN)
    w.u32("case.layers", LAYERS)
    w.u32("case.vocab", VOCAB)
    sd = {k: v.detach().numpy() for k, v in lstm.state_dict().items()}
    for i in range(LAYERS):
        # Gate rows in torch's order (input, forget, cell, output); the two biases summed.
        w.tensor(f"lstm.{i}.wx", sd[f"weight_ih_l{i}"])
        w.tensor(f"lstm.{i}.wh", sd[f"weight_hh_l{i}"])
        w.tensor(f"lstm.{i}.bias", sd[f"bias_ih_l{i}"] + sd[f"bias_hh_l{i}"])
    w.tensor("embed", embed.numpy())
    w.tensor("state.h", h[:, 0].numpy())
    w.tensor("state.c", c[:, 0].numpy())
    hs, cs = [], []
    with torch.no_grad():
        for tok in TOKENS:
            _, (h, c) = lstm(embed[tok].view(1, 1, HIDDEN), (h, c))
            hs.append(h[:, 0].numpy().copy())
            cs.append(c[:, 0].numpy().copy())
    w.tensor("golden.tokens", np.array(TOKENS, dtype=np.int32), I32)
    w.tensor("golden.h", np.stack(hs).astype(np.float32))
    w.tensor("golden.c", np.stack(cs).astype(np.float32))
    w.write(out)


if __name__ == "__main__":
    main(sys.argv[1])
