"""What the seeded reference cases share: the weights drawn from one seeded generator by name rules,
the fixed clip and the F32 and token-line writers."""
import os

import numpy as np
import torch

# A fill of reseed's rules: 1 + 0.1 N(0, 1), or the parameter left as it is (nothing drawn).
NEAR_ONE = "near_one"
KEEP = "keep"


def row_size(p):
    """The fan-in of a weight as the size of one output row (a vector's own size), at least 1."""
    return max(p[0].numel() if p.dim() > 1 else p.numel(), 1)


def input_width(p):
    """The fan-in of a linear or 1-D convolution weight: inputs times kernel (1 for a vector)."""
    return p.shape[1] * (p.shape[2] if p.dim() == 3 else 1) if p.dim() > 1 else 1


def norm_weight(name, p):
    return "norm" in name and name.endswith("weight")


def bias(name, p):
    return name.endswith("bias")


def vector(name, p):
    return p.dim() == 1


def containing(*parts):
    """A rule test: the name contains one of parts."""
    return lambda name, p: any(part in name for part in parts)


def ending(*suffixes):
    """A rule test: the name ends with one of suffixes."""
    return lambda name, p: name.endswith(suffixes)


def _fill(p, fill, g):
    if fill == KEEP:
        return
    if fill == NEAR_ONE:
        p.copy_(1.0 + 0.1 * torch.randn(p.shape, generator=g))
    else:
        p.copy_(fill * torch.randn(p.shape, generator=g))


def reseed(modules, seed, rules, fan_in=row_size, gain=None, running_stats=True):
    """Redraws the weights of `modules` (a module, or a dict of name prefix to module) from one
    generator seeded with `seed`, in named_parameters() order, module after module. A parameter takes
    the fill of the first rule (test(full_name, p), fill) whose test holds: NEAR_ONE, KEEP or a scale
    of N(0, 1); the others are N(0, 1) / sqrt(fan_in(p)), times gain(full_name) where gain is given.
    With running_stats each module's batch-norm running means (0.1 N) and variances (0.5 + U[0, 1))
    follow its parameters. Every module is left in eval mode."""
    if isinstance(modules, torch.nn.Module):
        modules = {"": modules}
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for prefix, module in modules.items():
            for name, p in module.named_parameters():
                full = prefix + name
                fill = next((f for test, f in rules if test(full, p)), None)
                if fill is not None:
                    _fill(p, fill, g)
                else:
                    scale = gain(full) if gain is not None else 1.0
                    p.copy_(scale * torch.randn(p.shape, generator=g) / np.sqrt(fan_in(p)))
            if running_stats:
                for name, b in module.named_buffers():
                    if name.endswith("running_mean"):
                        b.copy_(0.1 * torch.randn(b.shape, generator=g))
                    elif name.endswith("running_var"):
                        b.copy_(0.5 + torch.rand(b.shape, generator=g))
            module.eval()


def gain_on(gain, *parts):
    """reseed's gain: `gain` for the names that hold one of parts, 1 for the others."""
    return lambda name: gain if any(part in name for part in parts) else 1.0


# The rules of the FastConformer encoders (parakeet's, canary's, cohere's): norm weights near one,
# biases (and the attention's position biases) small.
CONFORMER_RULES = [(norm_weight, NEAR_ONE), (containing("bias_u", "bias_v"), 0.1), (bias, 0.1)]


def clip(samples=16000):
    """The fixed clip: a 220 Hz tone under seeded noise, 16 kHz."""
    rng = np.random.default_rng(7)
    t = np.arange(samples) / 16000.0
    return (0.3 * np.sin(2 * np.pi * 220 * t) + 0.05 * rng.standard_normal(samples)).astype(np.float32)


def two_tones(samples, seed, low, high, phase, onset):
    """A tone at `low` Hz, a weaker one at `high` Hz (phase `phase`) from `onset` seconds on, and seeded
    noise, 16 kHz."""
    t = np.arange(samples) / 16000.0
    rng = np.random.default_rng(seed)
    x = 0.3 * np.sin(2 * np.pi * low * t) + 0.2 * np.sin(2 * np.pi * high * t + phase) * (t > onset)
    return (x + 0.02 * rng.standard_normal(samples)).astype(np.float32)


def save_f32(path, a):
    np.ascontiguousarray(a, dtype=np.float32).tofile(path)


def write_token_lines(path, rows):
    """One line per (label, ids) of rows: the label, then the ids."""
    with open(path, "w") as f:
        for label, values in rows:
            f.write(label + " " + " ".join(str(v) for v in values) + "\n")


def write_forced_and_greedy(out, forced, generated, end):
    """OUT/tokens.txt: a "forced" line and a "greedy" line, the generated ids after the start token up to
    the first `end`; returns the latter."""
    greedy = []
    for t in generated[1:]:
        if t == end:
            break
        greedy.append(t)
    write_token_lines(os.path.join(out, "tokens.txt"), (("forced", forced), ("greedy", greedy)))
    return greedy

