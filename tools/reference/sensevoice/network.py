"""The SenseVoice recogniser in PyTorch, written from the family's description: four prefix rows
(language, event, emotion, text normalisation) from a 16-row table in front of the CMVN-normalised
low-frame-rate filter-bank frames, the SAN-M encoder of ../sanm_network.py and a CTC head with a
log-softmax. Parameter names follow the maker's checkpoint ("embed.weight", "encoder.*",
"ctc.ctc_lo.*")."""
import os
import sys

import torch
import torch.nn as nn

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import sanm_network as sanm  # noqa: E402

# The maker's prefix-table rows.
LID = {"auto": 0, "zh": 3, "en": 4, "yue": 7, "ja": 11, "ko": 12, "nospeech": 13}
WITH_ITN, WO_ITN = 14, 15
EVENT_ROW, EMOTION_ROW = 1, 2


class Ctc(nn.Module):
    def __init__(self, d, vocab):
        super().__init__()
        self.ctc_lo = nn.Linear(d, vocab)


class SenseVoice(nn.Module):
    def __init__(self, cfg, vocab):
        super().__init__()
        self.embed = nn.Embedding(16, cfg["d_input"])
        self.encoder = sanm.SanmEncoder(cfg["d_input"], cfg["d_model"], cfg["heads"], cfg["d_ff"], cfg["kernel"],
                                        cfg["n_blocks"], cfg["tp_blocks"])
        self.ctc = Ctc(cfg["d_model"], vocab)

    def forward(self, feats, language="auto", itn=True, key_mask=None):
        """feats (B, T, d_input) -> log-probabilities (B, T + 4, V) and the named intermediates."""
        b = feats.shape[0]
        rows = torch.tensor([LID.get(language, LID["auto"]), EVENT_ROW, EMOTION_ROW, WITH_ITN if itn else WO_ITN])
        prefix = self.embed(rows).unsqueeze(0).expand(b, -1, -1).to(feats.dtype)
        x = torch.cat([prefix, feats], dim=1)
        if key_mask is not None:
            key_mask = torch.cat([torch.ones(b, 4, dtype=torch.bool), key_mask], dim=1)
        h, taps = self.encoder(x, key_mask)
        taps["enc.input.with_prefix"] = x
        logits = self.ctc.ctc_lo(h)
        taps["ctc.logits.raw"] = logits
        return torch.log_softmax(logits, dim=-1), taps


def greedy(log_probs):
    """Best id of every frame, repeats collapsed, blank 0 dropped."""
    out, prev = [], -1
    for t in log_probs.argmax(dim=-1).tolist():
        if t != prev and t != 0:
            out.append(t)
        prev = t
    return out
