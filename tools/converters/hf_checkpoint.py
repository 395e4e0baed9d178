"""The parts of a transformers checkpoint directory that every family's converter reads."""

import json
import os

from errors import SourceError


def directory(sources, family):
    """The one source, a checkpoint directory."""
    if len(sources) != 1:
        raise SourceError(f"{family} takes one source: a transformers checkpoint directory")
    return sources[0]


def config(hf_dir, model_types, family):
    """config.json, refused unless its model_type is one of model_types."""
    path = os.path.join(hf_dir, "config.json")
    if not os.path.exists(path):
        raise SourceError(f"{hf_dir}: no config.json (not a transformers checkpoint directory)")
    try:
        with open(path, encoding="utf-8") as f:
            cfg = json.load(f)
    except (OSError, UnicodeDecodeError, json.JSONDecodeError) as e:
        raise SourceError(f"{path}: not a JSON file ({e})") from None
    if not isinstance(cfg, dict) or cfg.get("model_type") not in model_types:
        found = cfg.get("model_type") if isinstance(cfg, dict) else None
        raise SourceError(f"{hf_dir}: not a {family} checkpoint (model_type {found})")
    return cfg
