#!/usr/bin/env bash
# The main job of tools/setup: vorn-client has the helper transcribe a recording with a model file.
#
#   tools/main-job.sh BUILD_DIR
#   VORN_MODEL=/path/to/model.gguf   the model file (default: the fixture model, written once)
#   VORN_WAV=/path/to/recording.wav  the recording (default: a generated 3 s tone)
set -euo pipefail
build="$1"

# The tool that writes a model file when VORN_MODEL is not set, called as `<tool> <output path>`:
# vorn-fixture-model writes a small whisper file with random weights, so the transcript is noise,
# but every step from the client through the helper to the library runs. A fixture written by an
# earlier run is used again.
fixture_tool="vorn-fixture-model"

model="${VORN_MODEL:-}"
if [ -z "$model" ] && [ -n "$fixture_tool" ]; then
    model="$build/fixture/model.gguf"
    if [ -s "$model" ]; then
        echo "setup: using the fixture model written earlier, $model"
    else
        mkdir -p "$build/fixture"
        "$build/tools/$fixture_tool" "$model.tmp"
        mv "$model.tmp" "$model"
    fi
fi
if [ -z "$model" ]; then
    echo "setup: no model file for the main job; run again with VORN_MODEL=/path/to/model.gguf"
    exit 0
fi
audio=(--tone 3)
[ -n "${VORN_WAV:-}" ] && audio=(--wav "$VORN_WAV")
echo "setup: transcribing with $model"
"$build/tools/vorn-client" --model "$model" "${audio[@]}"
