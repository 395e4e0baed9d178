#!/usr/bin/env bash
# The main job of tools/setup: vorn-client has the helper transcribe a recording with a model file.
#
#   tools/main-job.sh BUILD_DIR
#   VORN_MODEL=/path/to/model.gguf   the model file (default: the maker's moonshine tiny, fetched and
#                                    converted by tools/fetch-model; the fixture model without it)
#   VORN_WAV=/path/to/recording.wav  the recording (default: a LibriVox recording of pocketsphinx-testdata
#                                    with moonshine tiny, a generated 3 s tone with the fixture model)
#   VORN_FETCH_MODEL=TOOL            the tool that fetches moonshine tiny, called as `TOOL moonshine-tiny`
#                                    and printing the model file's path (default: tools/fetch-model)
set -euo pipefail
build="$1"
here=$(cd "$(dirname "$0")" && pwd)

# The recording for moonshine tiny, and its transcript.
librivox=/usr/share/pocketsphinx/test/data/librivox
clip=sense_and_sensibility_01_austen_64kb-0930

# The tool that writes a model file when no real model can be had, called as `<tool> <output path>`:
# vorn-fixture-model writes a small whisper file with random weights, so the transcript is noise,
# but every step from the client through the helper to the library runs. A fixture written by an
# earlier run is used again.
fixture_tool="vorn-fixture-model"

model="${VORN_MODEL:-}"
audio=()
[ -n "${VORN_WAV:-}" ] && audio=(--wav "$VORN_WAV")
if [ -z "$model" ]; then
    fetch="${VORN_FETCH_MODEL:-$here/fetch-model}"
    if [ -z "${VORN_WAV:-}" ] && [ ! -f "$librivox/$clip.wav" ]; then
        echo "setup: no LibriVox recording ($librivox, Debian's pocketsphinx-testdata); using the fixture model instead"
    elif model=$("$fetch" moonshine-tiny 2>"$build/fetch-model.log") && [ -s "$model" ]; then
        if [ ${#audio[@]} -eq 0 ]; then
            audio=(--wav "$librivox/$clip.wav")
            echo "setup: the recording says: $(grep -o "^<s> .* </s> ($clip)" "$librivox/transcription" \
                | sed 's/^<s> //; s/ <\/s> .*//')"
        fi
    else
        model=""
        why=$(grep -m 1 '^fetch-model: ' "$build/fetch-model.log" | sed 's/^fetch-model: //; s/:$//' || true)
        echo "setup: moonshine tiny could not be fetched (${why:-see $build/fetch-model.log}); using the fixture model instead"
    fi
fi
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
[ ${#audio[@]} -eq 0 ] && audio=(--tone 3)
echo "setup: transcribing with $model"
"$build/tools/vorn-client" --model "$model" "${audio[@]}"
