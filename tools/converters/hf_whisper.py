"""Whisper from a Hugging Face checkpoint directory (config.json, model.safetensors, vocab.json,
merges.txt, generation_config.json, preprocessor_config.json).

The storage type is that of the matrices (attention, feed-forward, token embedding); the convolution
kernels are F16 unless it is F32; every other tensor is F32.
"""

import json
import os

import numpy as np

import gguf_writer as gw
import hf_checkpoint
import safetensors_reader
from errors import SourceError

# Tensor names: ours -> the checkpoint's (without its "model." prefix). %d is the block index.
ENCODER_TOP = [
    ("enc.conv.0.weight", "encoder.conv1.weight"),
    ("enc.conv.0.bias", "encoder.conv1.bias"),
    ("enc.conv.1.weight", "encoder.conv2.weight"),
    ("enc.conv.1.bias", "encoder.conv2.bias"),
    ("enc.pos_emb.weight", "encoder.embed_positions.weight"),
    ("enc.final_norm.weight", "encoder.layer_norm.weight"),
    ("enc.final_norm.bias", "encoder.layer_norm.bias"),
]
ENCODER_BLOCK = [
    ("norm_attn.weight", "self_attn_layer_norm.weight"),
    ("norm_attn.bias", "self_attn_layer_norm.bias"),
    ("attn.q.weight", "self_attn.q_proj.weight"),
    ("attn.q.bias", "self_attn.q_proj.bias"),
    ("attn.k.weight", "self_attn.k_proj.weight"),
    ("attn.v.weight", "self_attn.v_proj.weight"),
    ("attn.v.bias", "self_attn.v_proj.bias"),
    ("attn.out.weight", "self_attn.out_proj.weight"),
    ("attn.out.bias", "self_attn.out_proj.bias"),
    ("norm_ffn.weight", "final_layer_norm.weight"),
    ("norm_ffn.bias", "final_layer_norm.bias"),
    ("ffn.fc1.weight", "fc1.weight"),
    ("ffn.fc1.bias", "fc1.bias"),
    ("ffn.fc2.weight", "fc2.weight"),
    ("ffn.fc2.bias", "fc2.bias"),
]
DECODER_TOP = [
    ("dec.token_embd.weight", "decoder.embed_tokens.weight"),
    ("dec.pos_emb.weight", "decoder.embed_positions.weight"),
    ("dec.final_norm.weight", "decoder.layer_norm.weight"),
    ("dec.final_norm.bias", "decoder.layer_norm.bias"),
]
DECODER_BLOCK = [
    ("norm_self.weight", "self_attn_layer_norm.weight"),
    ("norm_self.bias", "self_attn_layer_norm.bias"),
    ("self_attn.q.weight", "self_attn.q_proj.weight"),
    ("self_attn.q.bias", "self_attn.q_proj.bias"),
    ("self_attn.k.weight", "self_attn.k_proj.weight"),
    ("self_attn.v.weight", "self_attn.v_proj.weight"),
    ("self_attn.v.bias", "self_attn.v_proj.bias"),
    ("self_attn.out.weight", "self_attn.out_proj.weight"),
    ("self_attn.out.bias", "self_attn.out_proj.bias"),
    ("norm_cross.weight", "encoder_attn_layer_norm.weight"),
    ("norm_cross.bias", "encoder_attn_layer_norm.bias"),
    ("cross_attn.q.weight", "encoder_attn.q_proj.weight"),
    ("cross_attn.q.bias", "encoder_attn.q_proj.bias"),
    ("cross_attn.k.weight", "encoder_attn.k_proj.weight"),
    ("cross_attn.v.weight", "encoder_attn.v_proj.weight"),
    ("cross_attn.v.bias", "encoder_attn.v_proj.bias"),
    ("cross_attn.out.weight", "encoder_attn.out_proj.weight"),
    ("cross_attn.out.bias", "encoder_attn.out_proj.bias"),
    ("norm_ffn.weight", "final_layer_norm.weight"),
    ("norm_ffn.bias", "final_layer_norm.bias"),
    ("ffn.fc1.weight", "fc1.weight"),
    ("ffn.fc1.bias", "fc1.bias"),
    ("ffn.fc2.weight", "fc2.weight"),
    ("ffn.fc2.bias", "fc2.bias"),
]


def tensor_map(config):
    """(our name, checkpoint name) for every tensor of the model, in catalog order."""
    rows = list(ENCODER_TOP)
    for i in range(config["encoder_layers"]):
        rows += [(f"enc.blocks.{i}.{a}", f"encoder.layers.{i}.{b}") for a, b in ENCODER_BLOCK]
    rows += DECODER_TOP
    for i in range(config["decoder_layers"]):
        rows += [(f"dec.blocks.{i}.{a}", f"decoder.layers.{i}.{b}") for a, b in DECODER_BLOCK]
    return rows


MATRIX_SUFFIXES = (".q.weight", ".k.weight", ".v.weight", ".out.weight", ".fc1.weight", ".fc2.weight")


def storage_type(name, matrix_type):
    """The storage type of one of our tensors."""
    if name.startswith("enc.conv.") and name.endswith(".weight"):
        return gw.F32 if matrix_type == gw.F32 else gw.F16
    return matrix_type if name == "dec.token_embd.weight" or name.endswith(MATRIX_SUFFIXES) else gw.F32


def _load_json(hf_dir, name, required=True):
    path = os.path.join(hf_dir, name)
    if not os.path.exists(path):
        if required:
            raise SourceError(f"{path} is missing")
        return {}
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def _load_weights(hf_dir):
    raw = safetensors_reader.read_checkpoint(hf_dir)
    weights = {}
    for key, value in raw.items():
        name = key[len("model."):] if key.startswith("model.") else key
        weights[name] = value.astype(np.float32)
    return weights


def _special_pieces(config, gen, n_base):
    """Pieces of the ids that vocab.json does not name, from the generation config: languages,
    tasks, the start, previous-text and no-timestamps tokens, and the timestamps after it."""
    V = config["vocab_size"]
    named = {}
    for piece, i in (gen.get("lang_to_id") or {}).items():
        named[int(i)] = piece
    for task, i in (gen.get("task_to_id") or {}).items():
        named[int(i)] = f"<|{task}|>"
    sot = gen.get("decoder_start_token_id", config.get("decoder_start_token_id"))
    if sot is not None:
        named[int(sot)] = "<|startoftranscript|>"
    no_ts = gen.get("no_timestamps_token_id")
    prev = gen.get("prev_sot_token_id")
    if prev is not None:
        named[int(prev)] = "<|startofprev|>"
        named.setdefault(int(prev) - 1, "<|startoflm|>")
    if no_ts is not None:
        named[int(no_ts)] = "<|notimestamps|>"
        named.setdefault(int(no_ts) - 1, "<|nospeech|>")
        for k, i in enumerate(range(int(no_ts) + 1, V)):
            named[i] = f"<|{k * 0.02:.2f}|>"
    return {i: named.get(i, f"<|special_{i}|>") for i in range(n_base, V)}


def tokenizer_pieces(hf_dir, config, gen):
    """The pieces of ids 0 .. V - 1 (byte-level BPE characters for ordinary ones), the ids of the
    special pieces and the merges."""
    vocab = _load_json(hf_dir, "vocab.json")
    added = _load_json(hf_dir, "added_tokens.json", required=False)
    V = config["vocab_size"]
    pieces = [None] * V
    for piece, i in list(vocab.items()) + list(added.items()):
        if 0 <= int(i) < V:
            pieces[int(i)] = piece
    n_base = next((i for i, p in enumerate(pieces) if p is None), V)
    for i, p in _special_pieces(config, gen, n_base).items():
        if pieces[i] is None:
            pieces[i] = p
    eot = vocab.get("<|endoftext|>")
    if eot is None:
        raise SourceError(f"{hf_dir}: vocab.json has no <|endoftext|>")
    special = {i for i, p in enumerate(pieces) if i >= eot or (p.startswith("<|") and p.endswith("|>"))}
    with open(os.path.join(hf_dir, "merges.txt"), encoding="utf-8") as f:
        merges = [line.rstrip("\n") for line in f if line.strip() and not line.startswith("#version")]
    return pieces, special, merges, int(eot)


class FeatureExtractor:
    """The settings of transformers' WhisperFeatureExtractor, from preprocessor_config.json."""

    def __init__(self, pre):
        self.feature_size = int(pre.get("feature_size", 80))
        self.sampling_rate = int(pre.get("sampling_rate", 16000))
        self.hop_length = int(pre.get("hop_length", 160))
        self.chunk_length = int(pre.get("chunk_length", 30))
        self.n_fft = int(pre.get("n_fft", 400))
        self.dither = float(pre.get("dither", 0.0))
        self.n_samples = self.chunk_length * self.sampling_rate
        self.nb_max_frames = self.n_samples // self.hop_length


def _hz_to_mel(f):
    """The Slaney mel scale: linear to 1 kHz, logarithmic above."""
    f = np.asarray(f, dtype=np.float64)
    logstep = 27.0 / np.log(6.4)
    return np.where(f >= 1000.0, 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) * logstep, 3.0 * f / 200.0)


def _mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    logstep = np.log(6.4) / 27.0
    return np.where(m >= 15.0, 1000.0 * np.exp(logstep * (m - 15.0)), 200.0 * m / 3.0)


def mel_filters(n_fft, n_mels, sampling_rate):
    """Slaney-normalised triangular filters on the Slaney mel scale from 0 Hz to 8 kHz, mels x bins."""
    fft_freqs = np.linspace(0.0, sampling_rate // 2, 1 + n_fft // 2)
    mels = np.linspace(_hz_to_mel(0.0), _hz_to_mel(8000.0), n_mels + 2)
    filter_freqs = _mel_to_hz(mels)
    diff = np.diff(filter_freqs)
    slopes = filter_freqs[None, :] - fft_freqs[:, None]
    down = -slopes[:, :-2] / diff[:-1]
    up = slopes[:, 2:] / diff[1:]
    bank = np.maximum(0.0, np.minimum(down, up))
    bank *= (2.0 / (filter_freqs[2:n_mels + 2] - filter_freqs[:n_mels]))[None, :]
    return bank.T


def frontend_tables(pre):
    """The mel filter bank (mels x (n_fft / 2 + 1)) and the analysis window of the feature extractor."""
    fe = FeatureExtractor(pre)
    filters = mel_filters(fe.n_fft, fe.feature_size, fe.sampling_rate).astype(np.float32)
    n = fe.n_fft
    window = (0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(n) / n)).astype(np.float32)
    return fe, filters, window


def write_frontend_keys(w, mels, rate, n_fft, hop, dither, f_max, chunk_length, n_samples, nb_max_frames,
                        framing=True):
    """The keys of the whisper log-mel front end (a periodic Hann window as long as the FFT); `framing`
    adds its reflect padding, centred frames and Slaney-normalised filters."""
    f = "stt.frontend."
    w.string(f + "type", "mel")
    for key, value in (("num_mels", mels), ("sample_rate", rate), ("n_fft", n_fft), ("win_length", n_fft),
                       ("hop_length", hop)):
        w.u32(f + key, value)
    w.string(f + "window", "hann_periodic")
    w.string(f + "normalize", "whisper_logmel")
    for key, value in (("dither", dither), ("pre_emphasis", 0.0), ("f_min", 0.0), ("f_max", f_max)):
        w.f32(f + key, value)
    if framing:
        w.string(f + "pad_mode", "reflect")
        w.boolean(f + "center", True)
        w.string(f + "mel_norm", "slaney")
    for key, value in (("chunk_length", chunk_length), ("n_samples", n_samples), ("nb_max_frames", nb_max_frames)):
        w.u32(f + key, value)


def convert(sources, out_path, matrix_type=gw.F32, variant=None):
    hf_dir = hf_checkpoint.directory(sources, "whisper")
    config = hf_checkpoint.config(hf_dir, ("whisper",), "whisper")
    gen = _load_json(hf_dir, "generation_config.json")
    pre = _load_json(hf_dir, "preprocessor_config.json")
    weights = _load_weights(hf_dir)
    fe, filters, window = frontend_tables(pre)
    pieces, special, merges, eot = tokenizer_pieces(hf_dir, config, gen)

    def token(name, *sources):
        for src in sources:
            if src.get(name) is not None:
                return int(src[name])
        return None

    sot = token("decoder_start_token_id", gen, config)
    no_ts = token("no_timestamps_token_id", gen)
    if sot is None or no_ts is None:
        raise SourceError(f"{hf_dir}: the decoder start and no-timestamps tokens must be named")
    tasks = gen.get("task_to_id") or {}
    langs = sorted((gen.get("lang_to_id") or {}).items(), key=lambda kv: kv[1])
    multilingual = bool(gen.get("is_multilingual", len(langs) > 1))
    codes = [piece[2:-2] for piece, _ in langs] if langs else ["en"]

    w = gw.GgufWriter()
    w.string("general.architecture", "whisper")
    w.string("stt.variant", variant or os.path.basename(os.path.normpath(hf_dir)))
    w.strings("general.languages", codes)

    w.u32("stt.whisper.encoder.n_layers", config["encoder_layers"])
    w.u32("stt.whisper.encoder.d_model", config["d_model"])
    w.u32("stt.whisper.encoder.n_heads", config["encoder_attention_heads"])
    w.u32("stt.whisper.encoder.ffn_dim", config["encoder_ffn_dim"])
    w.u32("stt.whisper.encoder.num_mel_bins", config["num_mel_bins"])
    w.u32("stt.whisper.encoder.max_source_positions", config["max_source_positions"])
    w.string("stt.whisper.encoder.activation", config.get("activation_function", "gelu"))
    w.u32("stt.whisper.decoder.n_layers", config["decoder_layers"])
    w.u32("stt.whisper.decoder.d_model", config["d_model"])
    w.u32("stt.whisper.decoder.n_heads", config["decoder_attention_heads"])
    w.u32("stt.whisper.decoder.ffn_dim", config["decoder_ffn_dim"])
    w.u32("stt.whisper.decoder.max_target_positions", config["max_target_positions"])
    w.u32("stt.whisper.decoder.vocab_size", config["vocab_size"])
    w.string("stt.whisper.decoder.activation", config.get("activation_function", "gelu"))
    w.boolean("stt.whisper.decoder.tie_word_embeddings", config.get("tie_word_embeddings", True))
    w.boolean("stt.whisper.decoder.scale_embedding", config.get("scale_embedding", False))
    w.u32("stt.whisper.decoder_start_token_id", sot)
    w.u32("stt.whisper.no_timestamps_token_id", no_ts)
    w.u32("stt.whisper.sot_token_id", sot)
    if "transcribe" in tasks:
        w.u32("stt.whisper.transcribe_token_id", tasks["transcribe"])
    if "translate" in tasks:
        w.u32("stt.whisper.translate_token_id", tasks["translate"])
    prev = token("prev_sot_token_id", gen)
    if prev is not None:
        w.u32("stt.whisper.prev_sot_token_id", prev)
    w.i32s("stt.whisper.suppress_tokens", gen.get("suppress_tokens") or config.get("suppress_tokens") or [])
    w.i32s("stt.whisper.begin_suppress_tokens",
           gen.get("begin_suppress_tokens") or config.get("begin_suppress_tokens") or [])

    write_frontend_keys(w, fe.feature_size, fe.sampling_rate, fe.n_fft, fe.hop_length, getattr(fe, "dither", 0.0),
                        fe.sampling_rate / 2.0, fe.chunk_length, fe.n_samples, fe.nb_max_frames)
    w.boolean("stt.capability.lang_detect", multilingual)
    w.boolean("stt.capability.translate", multilingual and "translate" in tasks)
    w.boolean("stt.capability.timestamps", no_ts + 1 < config["vocab_size"])

    w.string("tokenizer.ggml.model", "gpt2")
    w.string("tokenizer.ggml.pre", "whisper")
    w.strings("tokenizer.ggml.tokens", pieces)
    w.i32s("tokenizer.ggml.token_type", [3 if i in special else 1 for i in range(len(pieces))])
    w.strings("tokenizer.ggml.merges", merges)
    w.u32("tokenizer.ggml.bos_token_id", eot)
    w.u32("tokenizer.ggml.eos_token_id", eot)

    w.tensor("frontend.mel_filterbank", filters)
    w.tensor("frontend.window", window)
    for ours, theirs in tensor_map(config):
        if theirs not in weights:
            raise SourceError(f"{hf_dir}: the checkpoint has no tensor {theirs}")
        w.tensor(ours, weights[theirs], storage_type(ours, matrix_type))
    w.write(out_path)

