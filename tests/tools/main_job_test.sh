#!/usr/bin/env bash
# tools/main-job.sh writes the fixture model once and uses it again on later runs; a given model
# file is used as it is. Run as: main_job_test.sh PATH/TO/main-job.sh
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
chmod +x "$work/build/tools/"*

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
echo "1 passed, 0 failed"
