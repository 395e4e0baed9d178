#!/usr/bin/env bash
# tools/main-job.sh transcribes a LibriVox recording with moonshine tiny when it can be fetched; when
# it cannot, it says so in one line and writes the fixture model once and uses it again on later runs;
# a given model file is used as it is. Run as: main_job_test.sh PATH/TO/main-job.sh
set -euo pipefail
job="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build/tools"
# Stand-ins for the two tools: the fixture writer counts its calls, the client prints its arguments.
cat >"$work/build/tools/vorn-fixture-model" <<'TOOL'
#!/usr/bin/env bash
echo x >>"$(dirname "$0")/../fixture-calls"
echo model >"$1"
TOOL
cat >"$work/build/tools/vorn-client" <<'TOOL'
#!/usr/bin/env bash
echo "client $*"
TOOL
# Stand-ins for tools/fetch-model: one that cannot reach the registry, one that has the model.
cat >"$work/build/tools/fetch-unreachable" <<'TOOL'
#!/usr/bin/env bash
echo "fetch-model: could not fetch the package from the npm registry" >&2
exit 3
TOOL
cat >"$work/build/tools/fetch-cached" <<'TOOL'
#!/usr/bin/env bash
echo model >"$(dirname "$0")/../$1.gguf"
echo "$(dirname "$0")/../$1.gguf"
TOOL
chmod +x "$work/build/tools/"*
export VORN_FETCH_MODEL="$work/build/tools/fetch-unreachable"

fail() { echo "FAILED: $*"; exit 1; }
out1=$(env -u VORN_MODEL -u VORN_WAV "$job" "$work/build")
out2=$(env -u VORN_MODEL -u VORN_WAV "$job" "$work/build")
calls=$(wc -l <"$work/build/fixture-calls")
[ "$calls" -eq 1 ] || fail "the fixture tool ran $calls times"
grep -qx "client --model $work/build/fixture/model.gguf --tone 3" <<<"$out1" || fail "first run: $out1"
grep -q "using the fixture model written earlier" <<<"$out2" || fail "second run: $out2"
grep -qx "client --model $work/build/fixture/model.gguf --tone 3" <<<"$out2" || fail "second run: $out2"
out3=$(VORN_MODEL=/m.gguf VORN_WAV=/r.wav "$job" "$work/build")
grep -qx "client --model /m.gguf --wav /r.wav" <<<"$out3" || fail "given model: $out3"
[ "$(grep -c "could not be fetched\|no LibriVox recording" <<<"$out1")" -eq 1 ] || fail "no fallback line: $out1"
clip=/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0930.wav
out4=$(env -u VORN_MODEL -u VORN_WAV VORN_FETCH_MODEL="$work/build/tools/fetch-cached" "$job" "$work/build")
if [ -f "$clip" ]; then
    grep -qx "client --model $work/build/tools/../moonshine-tiny.gguf --wav $clip" <<<"$out4" || fail "fetched: $out4"
    grep -qx "setup: the recording says: he might even have been made amiable himself" <<<"$out4" || fail "words: $out4"
else
    grep -q "no LibriVox recording" <<<"$out4" || fail "no recording: $out4"
fi
echo "1 passed, 0 failed"
