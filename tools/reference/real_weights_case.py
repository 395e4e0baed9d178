"""Golden values of the real-weight checks, from onnxruntime on the maker's ONNX files: moonshine tiny's
encoder output, teacher-forced logits and greedy tokens on the LibriVox clips of pocketsphinx-testdata,
and Silero VAD's per-frame speech probabilities on one clip with silence before and after.

    tools/reference/run tools/reference/real_weights_case.py MODELS_DIR LIBRIVOX_DIR OUT_DIR

MODELS_DIR is the model cache that tools/fetch-model fills (moonshine-tiny/src, silero-vad/src,
silero-vad-v5/src); LIBRIVOX_DIR holds the clips (/usr/share/pocketsphinx/test/data/librivox).
Writes into OUT_DIR:
  moonshine.tokens.txt   per clip "CLIP token..." (the greedy tokens, start and end tokens left out)
  moonshine.encoder.f16  the encoder output on the first short clip (frames x 288, float16)
  moonshine.logits.txt   teacher-forced on that clip ([start] + its greedy tokens): per position the
                         16 largest logits as "position id logit ..."
  moonshine.float.encoder.f16, moonshine.float.logits.txt
                         the same from the float form of the pair: each MatMulInteger over its
                         dynamically quantised activations replaced by a MatMul over the activations
                         and the dequantised weight, the arithmetic the converted model file does
  silero.txt             per model "v5"/"v6", then the probability of every 512-sample frame of
                         1 s of silence, the clip, 1 s of silence
"""
import collections
import os
import sys
import tempfile
import wave

import numpy as np
import onnxruntime as ort

SHORT_CLIP = "sense_and_sensibility_01_austen_64kb-0880"
BOS, EOS = 1, 2
TOP = 16
TOKENS_PER_SECOND = 8  # a cap far above the speech's rate


def clips(directory):
    with open(os.path.join(directory, "fileids")) as f:
        return [line.strip() for line in f if line.strip()]


def read_wav(path):
    with wave.open(path) as w:
        assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return (pcm.astype(np.float32) / 32768.0).astype(np.float32)


def session(path, threads=1):
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = threads
    opts.inter_op_num_threads = 1
    opts.log_severity_level = 3  # the float form leaves initializers unused
    return ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])


def _graphs(graph):
    import onnx

    yield graph
    for node in graph.node:
        for attr in node.attribute:
            if attr.type == onnx.AttributeProto.GRAPH:
                yield from _graphs(attr.g)


def float_form(path, out_path):
    """The model with every MatMulInteger (with its activation quantisation and output scaling) turned
    into a float MatMul over the activation and the dequantised weight."""
    import onnx
    from onnx import helper, numpy_helper

    model = onnx.load(path)
    consts = {}
    for g in _graphs(model.graph):
        consts.update({t.name: numpy_helper.to_array(t) for t in g.initializer})
    added = []
    for g in _graphs(model.graph):
        producer = {o: n for n in g.node for o in n.output}
        consumers = collections.defaultdict(list)
        for n in g.node:
            for i in n.input:
                consumers[i].append(n)
        drop, replace = set(), {}
        for n in g.node:
            if n.op_type != "MatMulInteger":
                continue
            x = producer[n.input[0]].input[0]  # the DynamicQuantizeLinear's float input
            (cast,) = consumers[n.output[0]]
            (mul,) = consumers[cast.output[0]]
            scales = producer[next(i for i in mul.input if i != cast.output[0])]
            w_scale = next(consts[i] for i in scales.input if i in consts)
            w = (consts[n.input[1]].astype(np.int32) - consts[n.input[3]].astype(np.int32)).astype(np.float32)
            name = n.name + "/float_weight"
            added.append(numpy_helper.from_array((w * w_scale).astype(np.float32), name))
            replace[id(n)] = helper.make_node("MatMul", [x, name], [mul.output[0]], name=n.name + "/float")
            drop.update((id(cast), id(mul)))
        nodes = [replace.get(id(n), n) for n in g.node if id(n) not in drop]
        del g.node[:]
        g.node.extend(nodes)
    model.graph.initializer.extend(added)
    onnx.save(model, out_path)


class Moonshine:
    def __init__(self, src, threads=1, float_weights=False):
        enc, dec = os.path.join(src, "encoder_model.onnx"), os.path.join(src, "decoder_model_merged.onnx")
        if float_weights:
            self._tmp = tempfile.TemporaryDirectory()
            float_form(enc, os.path.join(self._tmp.name, "encoder.onnx"))
            float_form(dec, os.path.join(self._tmp.name, "decoder.onnx"))
            enc, dec = os.path.join(self._tmp.name, "encoder.onnx"), os.path.join(self._tmp.name, "decoder.onnx")
        self.enc = session(enc, threads)
        self.dec = session(dec, threads)
        self.past = [i.name for i in self.dec.get_inputs() if i.name.startswith("past_key_values.")]
        shape = self.dec.get_inputs()[2].shape
        self.heads, self.head_dim = shape[1], shape[3]

    def encode(self, audio):
        return self.enc.run(None, {"input_values": audio[None]})[0]

    def decode(self, ids, enc, cache=None):
        feed = {"input_ids": np.array([ids], dtype=np.int64), "encoder_hidden_states": enc,
                "use_cache_branch": np.array([cache is not None])}
        for name in self.past:
            feed[name] = cache[name] if cache is not None else \
                np.zeros((1, self.heads, 0, self.head_dim), dtype=np.float32)
        outs = self.dec.run(None, feed)
        names = [o.name for o in self.dec.get_outputs()]
        present = {n.replace("present.", "past_key_values."): v for n, v in zip(names[1:], outs[1:])}
        if cache is not None:  # the cached branch hands the encoder part back unchanged or empty
            for name in self.past:
                if ".encoder." in name:
                    present[name] = cache[name]
        return outs[0], present

    def greedy(self, audio):
        enc = self.encode(audio)
        logits, cache = self.decode([BOS], enc)
        tokens = []
        cap = int(np.ceil(len(audio) / 16000 * TOKENS_PER_SECOND))
        while len(tokens) < cap:
            token = int(np.argmax(logits[0, -1]))
            if token == EOS:
                break
            tokens.append(token)
            logits, cache = self.decode([token], enc, cache)
        return enc, tokens


def silero_probs(path, audio):
    s = session(path)
    state = np.zeros((2, 1, 128), dtype=np.float32)
    context = np.zeros(64, dtype=np.float32)
    probs = []
    for start in range(0, len(audio) - 511, 512):
        frame = audio[start:start + 512]
        out, state = s.run(None, {"input": np.concatenate([context, frame])[None], "state": state,
                                  "sr": np.array(16000, dtype=np.int64)})
        probs.append(float(out.reshape(-1)[0]))
        context = frame[-64:]
    return probs


def main(models, librivox, out):
    os.makedirs(out, exist_ok=True)
    m = Moonshine(os.path.join(models, "moonshine-tiny", "src"))
    with open(os.path.join(out, "moonshine.tokens.txt"), "w") as f:
        for clip in clips(librivox):
            audio = read_wav(os.path.join(librivox, clip + ".wav"))
            enc, tokens = m.greedy(audio)
            f.write(clip + " " + " ".join(str(t) for t in tokens) + "\n")
            print(clip, len(audio), "samples,", enc.shape[1], "frames,", len(tokens), "tokens")
            if clip == SHORT_CLIP:
                short_tokens = tokens
    audio = read_wav(os.path.join(librivox, SHORT_CLIP + ".wav"))
    for stem, model in (("moonshine", m), ("moonshine.float", Moonshine(os.path.join(models, "moonshine-tiny", "src"),
                                                                        float_weights=True))):
        enc = model.encode(audio)
        enc[0].astype("<f2").tofile(os.path.join(out, stem + ".encoder.f16"))
        logits, _ = model.decode([BOS] + short_tokens, enc)
        with open(os.path.join(out, stem + ".logits.txt"), "w") as f:
            for p, row in enumerate(logits[0]):
                top = np.argsort(-row, kind="stable")[:TOP]
                f.write(f"{p} " + " ".join(f"{int(i)} {row[i]:.6f}" for i in top) + "\n")
        if stem != "moonshine":
            _, tokens = model.greedy(audio)
            print("float form: greedy tokens", "equal" if tokens == short_tokens else f"differ: {tokens}")

    audio = read_wav(os.path.join(librivox, SHORT_CLIP + ".wav"))
    padded = np.concatenate([np.zeros(16000, np.float32), audio, np.zeros(16000, np.float32)])
    with open(os.path.join(out, "silero.txt"), "w") as f:
        for version, name in (("v5", "silero-vad-v5"), ("v6", "silero-vad")):
            src = os.path.join(models, name, "src", f"silero_vad_{version}.onnx")
            probs = silero_probs(src, padded)
            f.write(version + " " + " ".join(f"{p:.6f}" for p in probs) + "\n")
            print("silero", version, len(probs), "frames")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
