"""Converts a model as its maker publishes it into a velora model file.

    tools/convert ARCH SOURCE... OUT.gguf [--type f32|f16|q8_0] [--variant NAME]

ARCH and its sources:
  whisper         a transformers checkpoint directory
  parakeet        a transformers checkpoint directory (ParakeetForCTC, ...ForRNNT or ...ForTDT)
  moonshine       a transformers checkpoint directory (MoonshineForConditionalGeneration)
  moonshine_streaming a transformers checkpoint directory
                  (MoonshineStreamingForConditionalGeneration)
  cohere_asr      a transformers checkpoint directory (CohereAsrForConditionalGeneration)
  cohere_v2       a checkpoint directory in the layout of the family's weights (config.json with the
                  hyper-parameters, front end and vocabulary; model.safetensors under the model file's names)
  moonshine-onnx  the maker's quantised ONNX pair and a piece list:
                  encoder_model.onnx decoder_model_merged.onnx PIECES.txt
  silero_vad      the maker's ONNX file (v5 or v6)
  voxtral_realtime a transformers checkpoint directory (VoxtralRealtimeForConditionalGeneration);
                  its vocabulary from the maker's tekken.json when the directory holds one
  voxtral         a transformers checkpoint directory (VoxtralForConditionalGeneration) with the
                  maker's tekken.json
  granite_speech   a transformers checkpoint directory (GraniteSpeechForConditionalGeneration)
  granite_speech5_ctc a transformers checkpoint directory of the granite speech CTC encoder
                  (GraniteSpeechCTCEncoder) with its CTC classes in tokenizer.json
  granite_speech_nar a checkpoint directory (config.json, model.safetensors, tokenizer.json) in the
                  layout of our seeded reference model
  ecapa_tdnn      the maker's checkpoint directory (embedding_model.ckpt, classifier.ckpt,
                  label_encoder.txt, hyperparams.yaml)
  smart_turn      the maker's float32 ONNX file
  gigaam          a state-dict checkpoint directory (model.pt, config.json, tokens.txt) in the
                  layout of our seeded reference model
  sensevoice      the maker's checkpoint directory (model.pt, am.mvn, config.yaml, tokens.json)
  funasr_nano     the maker's checkpoint directory (model.pt, config.yaml, llm/ as transformers saves it)
  medasr          a transformers checkpoint directory (LasrForCTC)
  canary_qwen     a checkpoint directory (config.json, model.safetensors with the encoder and projection,
                  llm/ as transformers saves a Qwen3ForCausalLM)
  moss            a checkpoint directory (config.json, model.safetensors with the whisper-style encoder and
                  the adaptor, llm/ as transformers saves a Qwen3ForCausalLM)
  canary          the maker's NeMo checkpoint: a .nemo archive or its unpacked directory
                  (model_config.yaml, model_weights.ckpt, the SentencePiece tokenizer models)
--type is the storage type of the matrices (default f32); --variant the model's variant name.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gguf_writer as gw  # noqa: E402
from errors import SourceError  # noqa: E402


def _converter(arch):
    if arch == "whisper":
        import hf_whisper as m
    elif arch == "parakeet":
        import hf_parakeet as m
    elif arch == "moonshine":
        import hf_moonshine as m
    elif arch == "moonshine_streaming":
        import hf_moonshine_streaming as m
    elif arch == "cohere_asr":
        import hf_cohere_asr as m
    elif arch == "cohere_v2":
        import cohere_v2 as m
    elif arch == "moonshine-onnx":
        import moonshine_onnx as m
    elif arch == "silero_vad":
        import silero_vad as m
    elif arch == "ecapa_tdnn":
        import ecapa_tdnn as m
    elif arch == "smart_turn":
        import smart_turn as m
    elif arch == "gigaam":
        import gigaam as m
    elif arch == "sensevoice":
        import sensevoice as m
    elif arch == "funasr_nano":
        import funasr_nano as m
    elif arch == "canary_qwen":
        import canary_qwen as m
    elif arch == "voxtral_realtime":
        import hf_voxtral_realtime as m
    elif arch == "voxtral":
        import hf_voxtral as m
    elif arch == "medasr":
        import hf_medasr as m
    elif arch == "granite_speech":
        import hf_granite_speech as m
    elif arch == "granite_speech5_ctc":
        import hf_granite_speech5_ctc as m
    elif arch == "granite_speech_nar":
        import hf_granite_speech_nar as m
    elif arch == "canary":
        import nemo_canary as m
    elif arch == "moss":
        import moss as m
    else:
        return None
    return m.convert


ARCHS = ("whisper", "parakeet", "moonshine", "moonshine-onnx", "silero_vad", "ecapa_tdnn", "smart_turn", "gigaam", "cohere_asr", "sensevoice", "funasr_nano", "voxtral_realtime", "medasr", "granite_speech", "granite_speech5_ctc", "canary_qwen", "moonshine_streaming", "canary", "voxtral", "granite_speech_nar", "moss", "cohere_v2")


def main(argv=None):
    ap = argparse.ArgumentParser(prog="convert", description=__doc__.splitlines()[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    ap.add_argument("arch")
    ap.add_argument("paths", nargs="+", metavar="SOURCE... OUT.gguf")
    ap.add_argument("--type", default="f32")
    ap.add_argument("--variant")
    args = ap.parse_args(argv)
    convert = _converter(args.arch)
    if convert is None:
        print(f"convert: unknown ARCH '{args.arch}' (known: {', '.join(ARCHS)})", file=sys.stderr)
        return 2
    if len(args.paths) < 2:
        print(f"convert: {args.arch}: give the sources and then OUT.gguf", file=sys.stderr)
        return 2
    try:
        matrix_type = gw.tensor_type(args.type)
    except ValueError as e:
        print(f"convert: {e}", file=sys.stderr)
        return 2
    *sources, out = args.paths
    if not out.endswith(".gguf"):
        print(f"convert: the last path must be the model file to write (OUT.gguf), not {out}", file=sys.stderr)
        return 2
    partial = out + ".partial"
    try:
        convert(sources, partial, matrix_type, args.variant)
        os.replace(partial, out)
    except SourceError as e:
        print(f"convert: {args.arch}: {e}", file=sys.stderr)
        return 1
    finally:
        if os.path.exists(partial):
            os.remove(partial)
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
