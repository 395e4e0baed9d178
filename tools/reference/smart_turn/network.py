"""The Smart Turn network in PyTorch: transformers' WhisperEncoder and the end-of-turn head (attention
pooling over the encoder frames, then a small classifier), with the whisper log-mel of its fixed
window computed in torch."""
import numpy as np
import torch
from torch import nn
from transformers import WhisperConfig
from transformers.audio_utils import mel_filter_bank
from transformers.models.whisper.modeling_whisper import WhisperEncoder


class SmartTurn(nn.Module):
    def __init__(self, config, pool_hidden, cls_hidden1, cls_hidden2):
        super().__init__()
        d = config.d_model
        self.encoder = WhisperEncoder(config)
        self.pool_attention = nn.Sequential(nn.Linear(d, pool_hidden), nn.Tanh(), nn.Linear(pool_hidden, 1))
        self.classifier = nn.Sequential(nn.Linear(d, cls_hidden1), nn.LayerNorm(cls_hidden1), nn.GELU(),
                                        nn.Dropout(0.1), nn.Linear(cls_hidden1, cls_hidden2), nn.GELU(),
                                        nn.Linear(cls_hidden2, 1))

    def stages(self, input_features):
        """Every named stage for one batch of log-mel windows (batch, mels, frames)."""
        e = self.encoder(input_features).last_hidden_state  # (batch, T, D)
        w = torch.softmax(self.pool_attention(e), dim=1)  # (batch, T, 1)
        pooled = torch.sum(w * e, dim=1)
        logit = self.classifier(pooled)
        return {"enc.final": e, "head.pool_weights": w[..., 0], "head.pooled": pooled, "head.logit": logit,
                "head.prob": torch.sigmoid(logit)}

    def forward(self, input_features):
        return self.stages(input_features)["head.prob"]


def make_model(geom, seed):
    torch.manual_seed(seed)
    config = WhisperConfig(num_mel_bins=geom["mels"], d_model=geom["d_model"], encoder_layers=geom["layers"],
                           encoder_attention_heads=geom["heads"], encoder_ffn_dim=geom["ffn"],
                           max_source_positions=geom["positions"], activation_function="gelu",
                           dropout=0.0, attention_dropout=0.0, activation_dropout=0.0)
    config._attn_implementation = "eager"
    model = SmartTurn(config, geom["pool_hidden"], geom["cls_hidden1"], geom["cls_hidden2"])
    gen = torch.Generator().manual_seed(seed + 1)
    with torch.no_grad():
        for m in model.modules():
            if isinstance(m, nn.LayerNorm):
                m.weight.copy_(1.0 + 0.1 * torch.randn(m.weight.shape, generator=gen))
                m.bias.copy_(0.1 * torch.randn(m.bias.shape, generator=gen))
            elif isinstance(m, nn.Linear) and m.bias is not None:
                m.bias.copy_(0.1 * torch.randn(m.bias.shape, generator=gen))
        pos = model.encoder.embed_positions.weight
        pos.copy_(0.1 * torch.randn(pos.shape, generator=gen))
    return model.eval()


def window_of(clip, n_window, eps, normalize=True):
    """The clip at the end of an n_window-sample window of zeros, normalised (padding included)."""
    x = np.zeros(n_window, dtype=np.float64)
    x[n_window - len(clip):] = clip
    if normalize:
        x = (x - x.mean()) / np.sqrt(x.var() + eps)
    return x


def filters(mels, n_fft=400):
    return mel_filter_bank(num_frequency_bins=1 + n_fft // 2, num_mel_filters=mels, min_frequency=0.0,
                           max_frequency=8000.0, sampling_rate=16000, norm="slaney", mel_scale="slaney").T


def log_mel(window, mels, n_fft=400, hop=160):
    """The whisper log-mel in double precision: (mels, len / hop) from the periodic Hann STFT."""
    x = torch.as_tensor(window, dtype=torch.float64)
    spec = torch.stft(x, n_fft, hop, window=torch.hann_window(n_fft, dtype=torch.float64), center=True,
                      pad_mode="reflect", return_complex=True)
    power = spec[..., :-1].abs() ** 2
    mel = torch.as_tensor(filters(mels, n_fft), dtype=torch.float64) @ power
    log = torch.clamp(mel, min=1e-10).log10()
    log = torch.maximum(log, log.max() - 8.0)
    return (log + 4.0) / 4.0
