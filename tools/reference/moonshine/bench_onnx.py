"""Times onnxruntime on the maker's moonshine tiny ONNX pair over the LibriVox clips: greedy decoding
with the decoder's key/value cache, as tools/reference/real_weights_case.py decodes.

    tools/reference/run tools/reference/moonshine/bench_onnx.py MODELS_DIR LIBRIVOX_DIR [--threads N] [--reps N]

Prints one JSON line: the threads, the clips' audio seconds and the real-time factor (the median over
the repetitions of the processing time over the audio time).
"""
import argparse
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import real_weights_case as case  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("models")
    ap.add_argument("librivox")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--reps", type=int, default=3)
    a = ap.parse_args()
    m = case.Moonshine(os.path.join(a.models, "moonshine-tiny", "src"), threads=a.threads)
    clips = [case.read_wav(os.path.join(a.librivox, c + ".wav")) for c in case.clips(a.librivox)]
    audio = sum(len(c) for c in clips) / 16000.0
    for c in clips:  # untimed: the sessions come up
        m.greedy(c)
    times = []
    for _ in range(a.reps):
        t0 = time.perf_counter()
        for c in clips:
            m.greedy(c)
        times.append(time.perf_counter() - t0)
    print(json.dumps({"threads": a.threads, "audio_s": audio, "rtf": statistics.median(times) / audio}))


if __name__ == "__main__":
    main()
