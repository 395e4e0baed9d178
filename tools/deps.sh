#!/usr/bin/env bash
# Installs the build dependencies from Debian's packages and builds ggml into a per-user cache.
# Idempotent and quiet when everything is already in place. Prints the ggml prefix on stdout
# when called with --print-ggml-prefix.
set -euo pipefail

GGML_VERSION="1.1.1"
GGML_DEB_VERSION="1.1.1-3~bpo13+1"
GGML_SUITE="trixie-backports"
PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          nlohmann-json3-dev libopenblas-dev libfftw3-dev libsoxr-dev zlib1g-dev ccache
          ca-certificates xz-utils dpkg-dev clang-format-14 python3-numpy)

log() { printf 'deps: %s\n' "$*" >&2; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
    local missing=()
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing ${missing[*]}"
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The Debian mirror this machine already uses, read from its own apt sources.
debian_mirror() {
    local uri=""
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        uri=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources)
    fi
    if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
        uri=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' \
              /etc/apt/sources.list)
    fi
    [ -n "$uri" ] || { log "no Debian mirror found in the machine's apt sources"; return 1; }
    printf '%s\n' "${uri%/}"
}

cache_root() { printf '%s/velora\n' "${XDG_CACHE_HOME:-$HOME/.cache}"; }

# A private apt configuration (own sources, lists and cache) that never touches the system's.
private_apt() {
    local dir; dir="$(cache_root)/apt"
    mkdir -p "$dir"/lists/partial "$dir"/cache/archives/partial "$dir"/conf.d "$dir"/prefs.d
    local mirror; mirror=$(debian_mirror)
    local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    cat >"$dir/sources.list" <<SRC
deb-src [signed-by=$keyring] $mirror $GGML_SUITE main
deb-src [signed-by=$keyring] $mirror trixie main
deb [signed-by=$keyring] $mirror trixie main
SRC
    APT_OPTS=(-o "Dir::Etc::SourceList=$dir/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
              -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache"
              -o "Dir::Etc::Parts=$dir/conf.d" -o "Dir::Etc::PreferencesParts=$dir/prefs.d"
              -o "Dir::State::status=/var/lib/dpkg/status" -o "APT::Sandbox::User=$(id -un)"
              -o "Debug::NoLocking=1")
    apt-get "${APT_OPTS[@]}" -qq update >/dev/null
}

# How ggml is configured. GGML_LLAMAFILE turns on its register-blocked matrix multiply for F32, F16 and
# the quantised types on the CPU backend.
GGML_CMAKE_FLAGS=(-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON
                  -DGGML_NATIVE=ON -DGGML_OPENMP=ON -DGGML_LLAMAFILE=ON
                  -DGGML_BUILD_TESTS=OFF -DGGML_BUILD_EXAMPLES=OFF -DGGML_CCACHE=OFF)

ggml_flags() {
    # Native code is tied to the CPU it was built on, so the CPU's feature set is part of the key, and
    # so is every configure flag: a changed flag builds into a new prefix.
    local hash
    hash=$({ printf '%s\n' "${GGML_CMAKE_FLAGS[@]}"; grep -m1 '^flags' /proc/cpuinfo 2>/dev/null; } | md5sum | cut -c1-8)
    printf 'static-pic-native-omp-llamafile-%s\n' "$hash"
}

ggml_prefix() { printf '%s/ggml/%s-%s\n' "$(cache_root)" "$GGML_VERSION" "$(ggml_flags)"; }

build_ggml() {
    local prefix; prefix=$(ggml_prefix)
    [ -f "$prefix/.complete" ] && return 0
    mkdir -p "$(dirname "$prefix")"
    exec 9>"$prefix.lock"
    flock 9
    [ -f "$prefix/.complete" ] && return 0
    log "building ggml $GGML_VERSION into $prefix"
    private_apt
    local work; work=$(mktemp -d)
    (
        cd "$work"
        if ! apt-get "${APT_OPTS[@]}" -qq source --download-only "ggml=$GGML_DEB_VERSION" >/dev/null 2>&1; then
            log "warning: ggml $GGML_DEB_VERSION is no longer in $GGML_SUITE; taking the suite's current version"
            apt-get "${APT_OPTS[@]}" -qq source --download-only -t "$GGML_SUITE" ggml >/dev/null
        fi
        tar xzf ggml_*.orig.tar.gz
        local src; src=$(find . -maxdepth 1 -mindepth 1 -type d | head -n 1)
        local launcher=()
        command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
        cmake -S "$src" -B build -G Ninja -DCMAKE_INSTALL_PREFIX="$prefix" "${GGML_CMAKE_FLAGS[@]}" \
              "${launcher[@]}" >build.log 2>&1 \
            || { tail -n 40 build.log >&2; exit 1; }
        cmake --build build >>build.log 2>&1 || { tail -n 40 build.log >&2; exit 1; }
        cmake --install build >>build.log 2>&1 || { tail -n 40 build.log >&2; exit 1; }
    ) || { rm -rf "$work"; return 1; }
    rm -rf "$work"
    nm "$prefix/lib/libggml-cpu.a" 2>/dev/null | grep -E " T _?llamafile_sgemm$" >/dev/null \
        || { log "ggml was built without its llamafile matrix multiply"; return 1; }
    for sym in ggml_prec_set_acc ggml_prec_set_src; do
        grep -q "$sym" "$prefix/include/ggml.h" || { log "ggml lacks $sym"; return 1; }
    done
    touch "$prefix/.complete"
}

main() {
    install_packages
    build_ggml
    if [ "${1:-}" = "--print-ggml-prefix" ]; then ggml_prefix; fi
}

# Sourcing the script (tools/fetch-unicode-data.sh does) only defines the functions.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then main "$@"; fi
