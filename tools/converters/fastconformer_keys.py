"""The keys of a FastConformer encoder saved by transformers' Parakeet classes (parakeet, cohere_asr,
canary_qwen): the encoder's sizes and the log-mel front end of its feature extractor."""


def write_encoder_sizes(g, p, enc, subsampling_factor):
    """The FastConformer encoder's sizes from transformers' ParakeetEncoderConfig, under p + "encoder."."""
    g.u32(p + "encoder.n_layers", enc["num_hidden_layers"])
    g.u32(p + "encoder.d_model", enc["hidden_size"])
    g.u32(p + "encoder.n_heads", enc["num_attention_heads"])
    g.u32(p + "encoder.d_ff", enc["intermediate_size"])
    g.u32(p + "encoder.conv_kernel", enc["conv_kernel_size"])
    g.u32(p + "encoder.subsampling_factor", subsampling_factor)
    g.u32(p + "encoder.subsampling_channels", enc["subsampling_conv_channels"])
    g.u32(p + "encoder.pos_emb_max_len", enc.get("max_position_embeddings", 5000))


def write_frontend_keys(g, pre, n_mels, dither, typed=True, pad_mode=True):
    """The log-mel front end of transformers' ParakeetFeatureExtractor: preprocessor_config.json's values
    (pre) over its defaults. `typed` writes the front end's type first, `pad_mode` its constant padding
    last."""
    rate = pre.get("sampling_rate", 16000)
    if typed:
        g.string("stt.frontend.type", "mel")
    g.u32("stt.frontend.num_mels", pre.get("feature_size", n_mels))
    g.u32("stt.frontend.sample_rate", rate)
    g.u32("stt.frontend.n_fft", pre.get("n_fft", 512))
    g.u32("stt.frontend.win_length", pre.get("win_length", 400))
    g.u32("stt.frontend.hop_length", pre.get("hop_length", 160))
    g.string("stt.frontend.window", "hann")
    g.string("stt.frontend.normalize", "per_feature")
    g.f32("stt.frontend.dither", dither)
    g.f32("stt.frontend.pre_emphasis", pre.get("preemphasis", 0.97))
    g.f32("stt.frontend.f_min", 0.0)
    g.f32("stt.frontend.f_max", rate / 2.0)
    if pad_mode:
        g.string("stt.frontend.pad_mode", "constant")
