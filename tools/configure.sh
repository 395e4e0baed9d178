#!/usr/bin/env bash
# Configures and builds one build tree: tools/configure.sh <build dir> [cmake options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$1
shift
prefix=$("$root/tools/deps.sh" --print-ggml-prefix)
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# ggml_DIR is set as well: a build tree configured before keeps the ggml it found in its cache, which
# would outlive a change of ggml's build flags.
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -Dggml_DIR="$prefix/lib/cmake/ggml" \
    "${launcher[@]}" "$@" >/dev/null
cmake --build "$build_dir"
