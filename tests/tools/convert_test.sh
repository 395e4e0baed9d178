#!/usr/bin/env bash
# tools/convert refuses what it cannot convert, with a clear message and no model file left behind: an
# unknown ARCH, a file that is not ONNX, a truncated ONNX file, an ONNX file of another model, a piece
# list of the wrong size; and converts the maker's Silero VAD to the model file tools/fetch-model made.
# The cases on the maker's files need them in the model cache (tools/fetch-model); without them they
# are left out. Run as: convert_test.sh PATH/TO/tools/convert
set -euo pipefail
convert="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cache="${XDG_CACHE_HOME:-$HOME/.cache}/velora/models"
passed=0 failed=0 skipped=0

# expect STATUS PATTERN ARGS...: tools/convert ends with STATUS, says PATTERN and writes no model file.
expect() {
    local status=$1 pattern=$2; shift 2
    local out="$work/out.gguf" rc=0
    rm -f "$out"
    "$convert" "$@" >"$work/stdout" 2>"$work/stderr" || rc=$?
    if [ "$rc" -eq "$status" ] && grep -q -- "$pattern" "$work/stderr" && [ ! -e "$out" ] && [ ! -e "$out.partial" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: convert $* -> status $rc (want $status), stderr: $(cat "$work/stderr")"
    fi
}

expect 2 "unknown ARCH 'qwen9'" qwen9 "$work/x.onnx" "$work/out.gguf"
echo "not a model" >"$work/text.onnx"
expect 1 "not an ONNX model" silero_vad "$work/text.onnx" "$work/out.gguf"
expect 1 "not an ONNX model" smart_turn "$work/text.onnx" "$work/out.gguf"
expect 1 "smart_turn takes one source" smart_turn "$work/text.onnx" "$work/text.onnx" "$work/out.gguf"
# A piece list is checked before the ONNX files are read.
printf 'p\n%.0s' $(seq 31999) >"$work/short.txt"
expect 1 "the piece list has 31999 pieces; the model's vocabulary has 32000" \
    moonshine-onnx "$work/text.onnx" "$work/text.onnx" "$work/short.txt" "$work/out.gguf"
expect 2 "give the sources" silero_vad "$work/out.gguf"
# A checkpoint directory of another model, and one whose weights lack a tensor of the family.
mkdir -p "$work/other" "$work/vrt"
echo '{"model_type": "whisper"}' >"$work/other/config.json"
expect 1 "not a voxtral_realtime checkpoint (model_type whisper)" voxtral_realtime "$work/other" "$work/out.gguf"
expect 1 "no config.json" voxtral_realtime "$work/x" "$work/out.gguf"
echo '{"model_type": "voxtral_realtime", "audio_config": {"num_hidden_layers": 1}, "text_config": {"num_hidden_layers": 1}}' \
    >"$work/vrt/config.json"
printf '\x02\x00\x00\x00\x00\x00\x00\x00{}' >"$work/vrt/model.safetensors"
expect 1 "the checkpoint has no tensor model.audio_tower.embedder.conv1.weight" voxtral_realtime "$work/vrt" \
    "$work/out.gguf"

# granite_speech: a directory of another model and one whose weights lack a tensor of the family.
mkdir -p "$work/granite"
expect 1 "not a granite_speech checkpoint (model_type whisper)" granite_speech "$work/other" "$work/out.gguf"
echo '{"model_type": "granite_speech", "encoder_config": {"num_layers": 1}, "projector_config": {"num_hidden_layers": 1}, "text_config": {"num_hidden_layers": 1}}' \
    >"$work/granite/config.json"
printf '\x02\x00\x00\x00\x00\x00\x00\x00{}' >"$work/granite/model.safetensors"
expect 1 "the checkpoint has no tensor encoder.input_linear.weight" granite_speech "$work/granite" "$work/out.gguf"

# granite_speech5_ctc: the seeded subsampled checkpoint of the reference case converts to its committed
# model file; a directory of another model, a size that is not a count and a checkpoint without the
# encoder's tensors are refused.
g5="$(dirname "$0")/../reference/granite_speech5_ctc"
if "$convert" granite_speech5_ctc "$g5/checkpoint" "$work/g5.gguf" >/dev/null && cmp -s "$work/g5.gguf" "$g5/subsampled.gguf"; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    echo "FAILED: the seeded granite_speech5_ctc checkpoint does not convert to tests/reference/granite_speech5_ctc/subsampled.gguf"
fi
mkdir -p "$work/g5_sizes" "$work/g5_empty"
expect 1 "not a granite_speech5_ctc checkpoint (model_type granite_speech)" granite_speech5_ctc "$work/granite" "$work/out.gguf"
echo '{"model_type": "granite_speech_encoder", "num_layers": 0, "hidden_dim": 8, "num_heads": 1, "input_dim": 4, "output_dim": 3}' \
    >"$work/g5_sizes/config.json"
expect 1 "\"num_layers\" must be a positive integer" granite_speech5_ctc "$work/g5_sizes" "$work/out.gguf"
echo '{"model_type": "granite_speech_encoder", "num_layers": 1, "hidden_dim": 8, "num_heads": 1, "input_dim": 4, "output_dim": 3}' \
    >"$work/g5_empty/config.json"
printf '\x02\x00\x00\x00\x00\x00\x00\x00{}' >"$work/g5_empty/model.safetensors"
expect 1 "the checkpoint has no tensor input_linear.weight" granite_speech5_ctc "$work/g5_empty" "$work/out.gguf"
# granite_speech_nar: the seeded checkpoint of the reference case converts to its committed model
# file; a directory of another model, one without layer indices and one whose weights lack a tensor
# are refused.
checkpoint="$(dirname "$0")/../reference/granite_speech_nar/checkpoint"
if "$convert" granite_speech_nar "$checkpoint" "$work/gnar.gguf" >/dev/null &&
    cmp -s "$work/gnar.gguf" "$checkpoint/../model.gguf"; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    echo "FAILED: the seeded granite_speech_nar checkpoint does not convert to tests/reference/granite_speech_nar/model.gguf"
fi
mkdir -p "$work/gnar_indices" "$work/gnar_empty"
expect 1 "not a granite_speech_nar checkpoint (model_type granite_speech)" granite_speech_nar "$work/granite" \
    "$work/out.gguf"
sed 's/"layer_indices"/"indices"/' "$checkpoint/config.json" >"$work/gnar_indices/config.json"
expect 1 "encoder_config has no \"layer_indices\"" granite_speech_nar "$work/gnar_indices" "$work/out.gguf"
cp "$checkpoint/config.json" "$work/gnar_empty/"
printf '\x02\x00\x00\x00\x00\x00\x00\x00{}' >"$work/gnar_empty/model.safetensors"
expect 1 "the checkpoint has no tensor encoder.input_linear.weight" granite_speech_nar "$work/gnar_empty" \
    "$work/out.gguf"

# moonshine_streaming: the seeded checkpoint of the reference case converts to its committed model
# file; a directory of another model, a tied head and a checkpoint that lacks a tensor are refused.
checkpoint="$(dirname "$0")/../reference/moonshine_streaming/checkpoint"
if "$convert" moonshine_streaming "$checkpoint" "$work/mss.gguf" >/dev/null &&
    cmp -s "$work/mss.gguf" "$checkpoint/../model.gguf"; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    echo "FAILED: the seeded moonshine_streaming checkpoint does not convert to tests/reference/moonshine_streaming/model.gguf"
fi
mkdir -p "$work/mss_other" "$work/mss_tied" "$work/mss_empty"
echo '{"model_type": "moonshine"}' >"$work/mss_other/config.json"
expect 1 "not a moonshine_streaming checkpoint (model_type moonshine)" moonshine_streaming "$work/mss_other" \
    "$work/out.gguf"
sed 's/"tie_word_embeddings": false/"tie_word_embeddings": true/' "$checkpoint/config.json" >"$work/mss_tied/config.json"
cp "$checkpoint/model.safetensors" "$work/mss_tied/"
expect 1 "ties its output head" moonshine_streaming "$work/mss_tied" "$work/out.gguf"
cp "$checkpoint/config.json" "$work/mss_empty/"
printf '\x02\x00\x00\x00\x00\x00\x00\x00{}' >"$work/mss_empty/model.safetensors"
expect 1 "the checkpoint has no tensor model.encoder.embedder.comp.log_k" moonshine_streaming "$work/mss_empty" \
    "$work/out.gguf"

# cohere_asr: the seeded checkpoint of the reference case converts to its committed model file; a
# directory of another model, an untied head and an encoder that scales its input are refused.
checkpoint="$(dirname "$0")/../reference/cohere/checkpoint"
if "$convert" cohere_asr "$checkpoint" "$work/cohere.gguf" >/dev/null &&
    cmp -s "$work/cohere.gguf" "$checkpoint/../model.gguf"; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    echo "FAILED: the seeded cohere_asr checkpoint does not convert to tests/reference/cohere/model.gguf"
fi
expect 1 "no config.json" cohere_asr "$work" "$work/out.gguf"
mkdir -p "$work/other" "$work/scaled"
echo '{"model_type": "whisper"}' >"$work/other/config.json"
expect 1 "not a cohere_asr checkpoint (model_type whisper)" cohere_asr "$work/other" "$work/out.gguf"
sed 's/"scale_input": false/"scale_input": true/' "$checkpoint/config.json" >"$work/scaled/config.json"
cp "$checkpoint/model.safetensors" "$work/scaled/"
expect 1 "the encoder scales its input" cohere_asr "$work/scaled" "$work/out.gguf"

# cohere_v2: the seeded checkpoint converts to its committed model file; a directory of another model,
# a configuration without its hyper-parameters and a checkpoint that lacks a tensor are refused.
checkpoint="$(dirname "$0")/../reference/cohere_v2/checkpoint"
if "$convert" cohere_v2 "$checkpoint" "$work/cohere_v2.gguf" >/dev/null &&
    cmp -s "$work/cohere_v2.gguf" "$checkpoint/../model.gguf"; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    echo "FAILED: the seeded cohere_v2 checkpoint does not convert to tests/reference/cohere_v2/model.gguf"
fi
expect 1 "not a cohere_v2 checkpoint (model_type whisper)" cohere_v2 "$work/other" "$work/out.gguf"
mkdir -p "$work/cv2_bare" "$work/cv2_short"
echo '{"model_type": "cohere_v2"}' >"$work/cv2_bare/config.json"
expect 1 'config.json has no "hparams" object' cohere_v2 "$work/cv2_bare" "$work/out.gguf"
cp "$checkpoint/config.json" "$work/cv2_short/"
printf '\x02\x00\x00\x00\x00\x00\x00\x00{}' >"$work/cv2_short/model.safetensors"
expect 1 "the checkpoint has no tensor frontend.mel_filterbank" cohere_v2 "$work/cv2_short" "$work/out.gguf"

# canary_qwen: the seeded checkpoint of the reference case converts to its committed model file (on the
# machine's python3, without PyTorch); a directory without its decoder, one of another model and a tokenizer
# without the audio locator are refused.
checkpoint="$(dirname "$0")/../reference/canary_qwen/checkpoint"
if "$convert" canary_qwen "$checkpoint" "$work/canary_qwen.gguf" >/dev/null &&
    cmp -s "$work/canary_qwen.gguf" "$checkpoint/../model.gguf"; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    echo "FAILED: the seeded canary_qwen checkpoint does not convert to tests/reference/canary_qwen/model.gguf"
fi
expect 1 "not a canary_qwen checkpoint (model_type whisper)" canary_qwen "$work/other" "$work/out.gguf"
mkdir -p "$work/cq_nollm" "$work/cq_tag"
cp "$checkpoint/config.json" "$checkpoint/model.safetensors" "$work/cq_nollm/"
expect 1 "has no llm/ directory" canary_qwen "$work/cq_nollm" "$work/out.gguf"
cp -r "$checkpoint/llm" "$checkpoint/model.safetensors" "$work/cq_tag/"
sed 's/"audio_locator_tag": "<|audioplaceholder|>"/"audio_locator_tag": "<|audio|>"/' "$checkpoint/config.json" \
    >"$work/cq_tag/config.json"
expect 1 "tokenizer.json has no <|audio|>" canary_qwen "$work/cq_tag" "$work/out.gguf"

# moss: the seeded checkpoint of the reference case converts to its committed model file (on the machine's
# python3, without PyTorch); a directory of another model, one without its decoder, an adaptor of the wrong
# width and a prompt id past the vocabulary are refused.
moss_ckpt="$(dirname "$0")/../reference/moss/checkpoint"
if "$convert" moss "$moss_ckpt" "$work/moss.gguf" >/dev/null && cmp -s "$work/moss.gguf" "$moss_ckpt/../model.gguf"; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    echo "FAILED: the seeded moss checkpoint does not convert to tests/reference/moss/model.gguf"
fi
expect 1 "not a moss checkpoint (model_type whisper)" moss "$work/other" "$work/out.gguf"
mkdir -p "$work/moss_nollm" "$work/moss_merge" "$work/moss_ids"
cp "$moss_ckpt/config.json" "$moss_ckpt/model.safetensors" "$work/moss_nollm/"
expect 1 "has no llm/ directory" moss "$work/moss_nollm" "$work/out.gguf"
cp -r "$moss_ckpt/llm" "$moss_ckpt/model.safetensors" "$work/moss_merge/"
sed 's/"audio_merge_size": 4/"audio_merge_size": 2/' "$moss_ckpt/config.json" >"$work/moss_merge/config.json"
expect 1 "adaptor.fc1.weight is (48, 192), expected (48, 96)" moss "$work/moss_merge" "$work/out.gguf"
cp -r "$moss_ckpt/llm" "$moss_ckpt/model.safetensors" "$work/moss_ids/"
python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); c["prompt_prefix_tokens"]=[99999]; json.dump(c, open(sys.argv[2], "w"))' \
    "$moss_ckpt/config.json" "$work/moss_ids/config.json"
expect 1 "prompt_prefix_tokens must be a non-empty list of token ids" moss "$work/moss_ids" "$work/out.gguf"

# --type q8_0 for the audio-LLM converters: the language model's matrices whose rows split into 32-value
# blocks are Q8_0, every other matrix F16 (the seeded checkpoints' rows of 48 and 80 do not split: none of
# the language model's matrices may be left F32).
py=""
for p in /usr/bin/python3 python3; do
    if "$p" -c 'import numpy' >/dev/null 2>&1; then py=$p; break; fi
done
converters="$(dirname "$0")/../../tools/converters"
rule=$("$py" -c 'import sys; sys.path.insert(0, sys.argv[1]); import numpy as np, gguf_writer as gw, hf_checkpoint as m
s = lambda n, shape, t: m.matrix_storage(n, np.zeros(shape, np.float32), t)
print(s("dec.blocks.0.attn.q.weight", (64, 96), gw.Q8_0) == gw.Q8_0, s("dec.blocks.0.attn.q.weight", (64, 48), gw.Q8_0) == gw.F16,
  s("enc.blocks.0.ff1.linear1.weight", (64, 96), gw.Q8_0) == gw.F16, s("dec.blocks.0.norm_attn.weight", (96,), gw.Q8_0) == gw.F32,
  s("dec.blocks.0.attn.q.weight", (64, 96), gw.F32) == gw.F32)' "$converters")
for family in canary_qwen moss; do
    ckpt="$(dirname "$0")/../reference/$family/checkpoint"
    if [ "$rule" = "True True True True True" ] && "$convert" "$family" "$ckpt" "$work/$family-q8.gguf" --type q8_0 >/dev/null &&
        "$py" -c 'import sys; sys.path.insert(0, sys.argv[1]); import compare_gguf
_, t = compare_gguf.read(sys.argv[2])
sys.exit(any(k == 0 and len(ne) == 2 and n.startswith("dec.") for n, (k, ne, _) in t.items()))' \
            "$(dirname "$0")/../../tools/reference" "$work/$family-q8.gguf"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $family --type q8_0 (storage rule: $rule)"
    fi
done

# smart_turn --type q8_0: the committed export converts (the pooling head's rows of 16 values stay F16,
# the rest of the matrices that split into 32-value blocks are Q8_0) and no matrix is left F32.
st_onnx="$(dirname "$0")/../reference/smart_turn/model.onnx"
if "$convert" smart_turn "$st_onnx" "$work/smart_turn-q8.gguf" --type q8_0 >/dev/null &&
    "$py" -c 'import sys; sys.path.insert(0, sys.argv[1]); import compare_gguf
_, t = compare_gguf.read(sys.argv[2])
kinds = {n: k for n, (k, ne, _) in t.items()}
sys.exit(not (kinds["head.pool.2.weight"] == 1 and 8 in kinds.values()))' \
        "$(dirname "$0")/../../tools/reference" "$work/smart_turn-q8.gguf"; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    echo "FAILED: smart_turn --type q8_0"
fi

# canary: the seeded NeMo checkpoint of the reference case converts to its committed model file, also
# packed as a .nemo archive; a directory without the NeMo files, a file that is no archive, and a
# tokenizer whose pieces do not match the embedding are refused.
nemo="$(dirname "$0")/../reference/canary/checkpoint"
tar -cf "$work/canary.nemo" -C "$nemo" ./model_config.yaml ./model_weights.ckpt ./tokenizer.model
for source in "$nemo" "$work/canary.nemo"; do
    if "$convert" canary "$source" "$work/canary.gguf" >/dev/null && cmp -s "$work/canary.gguf" "$nemo/../model.gguf"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: the seeded canary checkpoint $source does not convert to tests/reference/canary/model.gguf"
    fi
done
expect 1 "no model_config.yaml (not a NeMo checkpoint)" canary "$work" "$work/out.gguf"
expect 1 "neither a .nemo archive nor its unpacked directory" canary "$nemo/model_config.yaml" "$work/out.gguf"
mkdir -p "$work/short_vocab"
cp "$nemo/model_config.yaml" "$nemo/model_weights.ckpt" "$work/short_vocab/"
head -c 400 "$nemo/tokenizer.model" >"$work/short_vocab/tokenizer.model"
expect 1 "tokenizer" canary "$work/short_vocab" "$work/out.gguf"

# voxtral: the seeded checkpoint of the reference case (with its tekken.json) converts to its committed
# model file; a directory of another model, one without the vocabulary, one without the output head and
# a tekken.json without the prompt's control tokens are refused.
checkpoint="$(dirname "$0")/../reference/voxtral/checkpoint"
if "$convert" voxtral "$checkpoint" "$work/voxtral.gguf" --variant voxtral-reference >/dev/null &&
    cmp -s "$work/voxtral.gguf" "$checkpoint/../model.gguf"; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    echo "FAILED: the seeded voxtral checkpoint does not convert to tests/reference/voxtral/model.gguf"
fi
expect 1 "not a voxtral checkpoint (model_type whisper)" voxtral "$work/other" "$work/out.gguf"
mkdir -p "$work/vx_novocab" "$work/vx_nohead" "$work/vx_noinst"
cp "$checkpoint/config.json" "$checkpoint/model.safetensors" "$work/vx_novocab/"
expect 1 "no tekken.json" voxtral "$work/vx_novocab" "$work/out.gguf"
cp "$checkpoint/config.json" "$checkpoint/tekken.json" "$work/vx_nohead/"
printf '\x02\x00\x00\x00\x00\x00\x00\x00{}' >"$work/vx_nohead/model.safetensors"
expect 1 "the checkpoint has no tensor model.audio_tower.conv1.weight" voxtral "$work/vx_nohead" "$work/out.gguf"
cp "$checkpoint/config.json" "$checkpoint/model.safetensors" "$work/vx_noinst/"
sed 's/"\[INST\]"/"[NOPE]"/' "$checkpoint/tekken.json" >"$work/vx_noinst/tekken.json"
expect 1 "no special token \[INST\]" voxtral "$work/vx_noinst" "$work/out.gguf"

moonshine="$cache/moonshine-tiny/src" silero="$cache/silero-vad/src"
if [ -f "$moonshine/encoder_model.onnx" ] && [ -f "$moonshine/pieces.txt" ] && [ -f "$silero/silero_vad_v6.onnx" ]; then
    head -c 2000000 "$moonshine/encoder_model.onnx" >"$work/truncated.onnx"
    expect 1 "not an ONNX model" moonshine-onnx "$work/truncated.onnx" "$moonshine/decoder_model_merged.onnx" \
        "$moonshine/pieces.txt" "$work/out.gguf"
    expect 1 "not a moonshine encoder" moonshine-onnx "$moonshine/decoder_model_merged.onnx" \
        "$moonshine/encoder_model.onnx" "$moonshine/pieces.txt" "$work/out.gguf"
    expect 1 "no 16 kHz Silero VAD branch" silero_vad "$moonshine/encoder_model.onnx" "$work/out.gguf"
    expect 1 "not a Smart Turn export" smart_turn "$silero/silero_vad_v6.onnx" "$work/out.gguf"
    head -c 400000 "$silero/silero_vad_v6.onnx" >"$work/truncated.onnx"
    expect 1 "not an ONNX model" silero_vad "$work/truncated.onnx" "$work/out.gguf"
    if "$convert" silero_vad "$silero/silero_vad_v6.onnx" "$work/v6.gguf" --variant silero-vad >/dev/null &&
        cmp -s "$work/v6.gguf" "$cache/silero-vad/model.gguf"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: silero_vad v6 does not convert to the model file tools/fetch-model made"
    fi
else
    skipped=6
fi
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
