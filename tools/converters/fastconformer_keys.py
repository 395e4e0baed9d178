"""The keys of a FastConformer encoder saved by transformers' Parakeet classes (parakeet, cohere_asr,
canary_qwen): the encoder's sizes and the log-mel front end of its feature extractor."""


def write_encoder_sizes(g, p, enc, subsampling_factor):
    """The FastConformer encoder's sizes from transformers' ParakeetEncoderConfig, under p + "encoder."."""
    for key, value in (("n_layers", enc["num_hidden_layers"]), ("d_model", enc["hidden_size"]),
                       ("n_heads", enc["num_attention_heads"]), ("d_ff", enc["intermediate_size"]),
                       ("conv_kernel", enc["conv_kernel_size"]), ("subsampling_factor", subsampling_factor),
                       ("subsampling_channels", enc["subsampling_conv_channels"]),
                       ("pos_emb_max_len", enc.get("max_position_embeddings", 5000))):
        g.u32(p + "encoder." + key, value)


def write_frontend_keys(g, pre, n_mels, dither, typed=True, pad_mode=True):
    """The log-mel front end of transformers' ParakeetFeatureExtractor: preprocessor_config.json's values
    (pre) over its defaults. `typed` writes the front end's type first, `pad_mode` its constant padding
    last."""
    rate = pre.get("sampling_rate", 16000)
    if typed:
        g.string("stt.frontend.type", "mel")
    for key, value in (("num_mels", pre.get("feature_size", n_mels)), ("sample_rate", rate),
                       ("n_fft", pre.get("n_fft", 512)), ("win_length", pre.get("win_length", 400)),
                       ("hop_length", pre.get("hop_length", 160))):
        g.u32("stt.frontend." + key, value)
    g.string("stt.frontend.window", "hann")
    g.string("stt.frontend.normalize", "per_feature")
    for key, value in (("dither", dither), ("pre_emphasis", pre.get("preemphasis", 0.97)), ("f_min", 0.0),
                       ("f_max", rate / 2.0)):
        g.f32("stt.frontend." + key, value)
    if pad_mode:
        g.string("stt.frontend.pad_mode", "constant")
