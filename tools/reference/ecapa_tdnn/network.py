"""The ECAPA-TDNN language classifier in PyTorch, written from the family's description, with the
parameter names of the maker's checkpoints (embedding_model.ckpt and classifier.ckpt state dicts):
the independent reference of the ecapa_tdnn family, built on torch's own operators (nn.Conv1d with
dilation and reflect padding, nn.BatchNorm1d in eval mode, nn.Linear, softmax over time).

forward() returns the raw scores and the named intermediates of the library's graph, each in the
library's layout ([channels, frames] activations; numpy shape (frames, channels))."""
import math

import torch
import torch.nn as nn
import torch.nn.functional as F


class Conv(nn.Module):
    """A 1-D convolution padded to keep the frame count: d x (k - 1) / 2 reflected frames a side."""

    def __init__(self, cin, cout, k=1, d=1, bias=True):
        super().__init__()
        self.conv = nn.Conv1d(cin, cout, k, dilation=d, padding=d * (k - 1) // 2, padding_mode="reflect",
                              bias=bias)

    def forward(self, x):
        return self.conv(x)


class Norm(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.norm = nn.BatchNorm1d(c)

    def forward(self, x):
        return self.norm(x)


class Tdnn(nn.Module):
    """Convolution, ReLU, batch norm."""

    def __init__(self, cin, cout, k=1, d=1):
        super().__init__()
        self.conv = Conv(cin, cout, k, d)
        self.norm = Norm(cout)

    def forward(self, x):
        return self.norm(F.relu(self.conv(x)))


class Res2(nn.Module):
    def __init__(self, c, scale, k, d):
        super().__init__()
        self.scale = scale
        self.blocks = nn.ModuleList([Tdnn(c // scale, c // scale, k, d) for _ in range(scale - 1)])

    def forward(self, x):
        chunks = torch.chunk(x, self.scale, dim=1)
        out, prev = [chunks[0]], None
        for i in range(1, self.scale):
            inp = chunks[i] if prev is None else chunks[i] + prev
            prev = self.blocks[i - 1](inp)
            out.append(prev)
        return torch.cat(out, dim=1)


class SqueezeExcite(nn.Module):
    def __init__(self, c, se):
        super().__init__()
        self.conv1 = Conv(c, se)
        self.conv2 = Conv(se, c)

    def forward(self, u):
        s = u.mean(dim=2, keepdim=True)
        s = torch.sigmoid(self.conv2.conv(F.relu(self.conv1.conv(s))))
        return u * s


class SeRes2Block(nn.Module):
    def __init__(self, c, scale, se, k, d):
        super().__init__()
        self.tdnn1 = Tdnn(c, c)
        self.res2net_block = Res2(c, scale, k, d)
        self.tdnn2 = Tdnn(c, c)
        self.se_block = SqueezeExcite(c, se)

    def forward(self, x, taps=None):
        t = self.tdnn1(x)
        r = self.res2net_block(t)
        u = self.se_block(self.tdnn2(r))
        if taps is not None:
            taps.update({"tdnn1": t, "res2": r, "se": u})
        return u + x


class AttentivePooling(nn.Module):
    """Attentive statistics pooling with global context: weighted means then weighted deviations."""

    def __init__(self, c, att, eps):
        super().__init__()
        self.eps = eps
        self.tdnn = Tdnn(3 * c, att)
        self.conv = Conv(att, c)

    def forward(self, x, taps=None):
        frames = x.shape[2]
        mean = x.mean(dim=2, keepdim=True)
        std = ((x - mean) ** 2).mean(dim=2, keepdim=True).clamp(min=self.eps).sqrt()
        context = torch.cat([x, mean.expand(-1, -1, frames), std.expand(-1, -1, frames)], dim=1)
        a = torch.tanh(self.tdnn(context))
        logits = self.conv(a)
        if taps is not None:
            taps["attn_logits"] = logits
        alpha = torch.softmax(logits, dim=2)
        w_mean = (alpha * x).sum(dim=2)
        w_std = (alpha * (x - w_mean.unsqueeze(2)) ** 2).sum(dim=2).clamp(min=self.eps).sqrt()
        return torch.cat([w_mean, w_std], dim=1).unsqueeze(2)


class Embedding(nn.Module):
    """The embedding_model.ckpt network."""

    def __init__(self, cfg):
        super().__init__()
        ch, ks, ds = cfg["channels"], cfg["kernel_sizes"], cfg["dilations"]
        self.blocks = nn.ModuleList([Tdnn(cfg["n_mels"], ch[0], ks[0], ds[0])])
        for i in range(1, 4):
            self.blocks.append(SeRes2Block(ch[i], cfg["res2net_scale"], cfg["se_channels"], ks[i], ds[i]))
        self.mfa = Tdnn(3 * ch[0], ch[4], ks[4], ds[4])
        self.asp = AttentivePooling(ch[4], cfg["attention_channels"], cfg["asp_eps"])
        self.asp_bn = Norm(2 * ch[4])
        self.fc = Conv(2 * ch[4], cfg["embedding_dim"])

    def forward(self, mel, taps):
        x = self.blocks[0](mel)
        taps["enc.blk.0.out"] = x
        outs = []
        for i in range(1, 4):
            inner = {}
            x = self.blocks[i](x, inner)
            if i == 1:
                taps["enc.blk.1.tdnn1.out"] = inner["tdnn1"]
                taps["enc.blk.1.res2.out"] = inner["res2"]
                taps["enc.blk.1.se.out"] = inner["se"]
            taps["enc.blk.%d.out" % i] = x
            outs.append(x)
        m = self.mfa(torch.cat(outs, dim=1))
        taps["enc.mfa.out"] = m
        inner = {}
        pooled = self.asp(m, inner)
        taps["enc.asp.attn_logits"] = inner["attn_logits"]
        taps["enc.asp.out"] = pooled
        e = self.fc(self.asp_bn(pooled))
        taps["enc.emb"] = e
        return e


class Linear(nn.Module):
    def __init__(self, cin, cout):
        super().__init__()
        self.w = nn.Linear(cin, cout)

    def forward(self, x):
        return self.w(x)


class DnnBlock(nn.Module):
    """Linear, leaky ReLU, batch norm."""

    def __init__(self, cin, cout, slope):
        super().__init__()
        self.slope = slope
        self.linear = Linear(cin, cout)
        self.norm = Norm(cout)

    def forward(self, x, taps):
        h = F.leaky_relu(self.linear(x), self.slope)
        taps["cls.hidden"] = h
        return self.norm(h)


class Classifier(nn.Module):
    """The classifier.ckpt network: leaky ReLU, batch norm, one hidden block, the output layer."""

    def __init__(self, cfg):
        super().__init__()
        self.slope = cfg["classifier_leaky_slope"]
        self.norm = Norm(cfg["embedding_dim"])
        self.DNN = nn.ModuleDict({"block_0": DnnBlock(cfg["embedding_dim"], cfg["classifier_hidden"], self.slope)})
        self.out = Linear(cfg["classifier_hidden"], cfg["n_classes"])

    def forward(self, e, taps):
        h = self.norm(F.leaky_relu(e, self.slope))
        h = self.DNN["block_0"](h, taps)
        return self.out(h)


def run(embedding, classifier, mel):
    """Scores and intermediates of one clip; mel is [n_mels, frames]."""
    taps = {}
    e = embedding(mel.unsqueeze(0), taps)
    taps = {k: v[0] for k, v in taps.items()}
    emb = e[:, :, 0]
    taps["enc.emb"] = emb[0]
    logits = classifier(emb, taps)
    taps["cls.hidden"] = taps["cls.hidden"][0]
    taps["cls.logits_raw"] = logits[0]
    taps["enc.asp.out"] = taps["enc.asp.out"][:, 0]
    return logits[0], taps


def hz_to_mel(hz):
    return 2595.0 * math.log10(1.0 + hz / 700.0)


def mel_to_hz(mel):
    return 700.0 * (10.0 ** (mel / 2595.0) - 1.0)


def fbank(wav, filterbank, n_fft, hop, win, clamp_min, top_db):
    """The sentence-mean log-mel: a centred, zero-padded STFT with a periodic Hamming window, power,
    the filter bank, 10 log10 floored at clamp_min, top_db below the clip's peak, minus each band's
    mean over time. Returns [n_mels, frames]."""
    window = torch.hamming_window(win, periodic=True, dtype=wav.dtype)
    stft = torch.stft(wav, n_fft, hop, win, window, center=True, pad_mode="constant", return_complex=True)
    power = stft.real ** 2 + stft.imag ** 2
    mel = filterbank @ power
    db = 10.0 * torch.log10(mel.clamp(min=clamp_min))
    db = torch.maximum(db, db.max() - top_db)
    return db - db.mean(dim=1, keepdim=True)
