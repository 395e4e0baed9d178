"""What the reference sides share: timing and the benchmarks' recording."""
import statistics
import time


def timed(fn, reps=3, min_seconds=0.0, warmup=1):
    """Median seconds of fn() after `warmup` untimed calls, over at least `reps` calls and at least
    `min_seconds` in all; the last call's value beside it."""
    for _ in range(warmup):
        fn()
    samples, value = [], None
    start = time.perf_counter()
    while len(samples) < reps or time.perf_counter() - start < min_seconds:
        t0 = time.perf_counter()
        value = fn()
        samples.append(time.perf_counter() - t0)
    return statistics.median(samples), value


def recording(seconds=60, rate=16000):
    """The benchmarks' recording (tools/bench/bench_audio.h), value for value: seeded uniform noise of
    amplitude 0.05 (std::mt19937 seeded with 9 through std::uniform_real_distribution<float>) under a
    220 Hz tone of amplitude 0.3."""
    import numpy as np

    n = seconds * rate
    bits = np.random.MT19937()
    bits._legacy_seeding(9)  # std::mt19937's seeding of one 32-bit value
    u = bits.random_raw(n).astype(np.uint32).astype(np.float32) / np.float32(4294967296.0)
    u = np.minimum(u, np.nextafter(np.float32(1), np.float32(0)))
    noise = u * np.float32(0.1) + np.float32(-0.05)
    tone = (np.float32(0.3) * np.sin(6.283185307 * 220.0 * np.arange(n, dtype=np.float64) / rate).astype(np.float32))
    return (noise + tone).astype(np.float32)
