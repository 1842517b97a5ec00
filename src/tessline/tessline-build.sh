#!/usr/bin/env bash
# Brings pkcs11-provider 1.0 into the build tree with our changes, and sets
# up its meson build. Called by src/tessline/CMakeLists.txt:
#
#   tessline-build.sh prepare WORK SRC PATCH_DIR TARBALL SHA256 DEB_VERSION TRY_APT OUR_FILE...
#   tessline-build.sh setup SRC BUILD BUILDTYPE SANITIZE CC CXX
#
# prepare: fetches the pristine 1.0 tree once (apt-get source of the Debian
# package DEB_VERSION, without Debian's own patches, else TARBALL after its
# sha256 is checked) into WORK/pristine, then applies PATCH_DIR/*.patch in
# order and adds OUR_FILEs to src/, in WORK/staging; SRC ends up equal to
# the staging tree, touching only the files that changed, so that ninja
# rebuilds no more than it must. Nothing is written outside WORK and SRC.
set -euo pipefail

log() { echo "tessline: $*" >&2; }
die() { log "$*"; exit 1; }

# The tree must be the upstream 1.0 release.
is_release_tree() {
    [ -f "$1/meson.build" ] && grep -Eq "^[[:space:]]*version: '1\.0',$" "$1/meson.build" \
        && [ -f "$1/src/provider.c" ]
}

fetch_with_apt() {
    local work=$1 version=$2 apt=$1/apt codename
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
    rm -rf "$apt"
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/download"
    # A private apt configuration: the machine's own sources and lists
    # stay untouched.
    echo "deb-src http://deb.debian.org/debian ${codename}-backports main" >"$apt/sources.list"
    local opts=(-q -o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
        -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
        -o "Acquire::Retries=0" -o "Acquire::http::Timeout=20" -o "APT::Sandbox::User=$(id -un)")
    apt-get "${opts[@]}" update >"$apt/update.log" 2>&1 || { log "apt-get update failed (see $apt/update.log)"; return 1; }
    (cd "$apt/download" && apt-get "${opts[@]}" source --download-only "pkcs11-provider=$version") \
        >"$apt/source.log" 2>&1 || { log "apt-get source pkcs11-provider=$version failed (see $apt/source.log)"; return 1; }
    local dsc
    dsc=$(ls "$apt/download"/pkcs11-provider_*.dsc 2>/dev/null | head -n1)
    [ -n "$dsc" ] || { log "no .dsc downloaded"; return 1; }
    # Debian's own patches are left out: ours are made against upstream.
    dpkg-source --skip-patches -x "$dsc" "$apt/tree" >"$apt/extract.log" 2>&1 \
        || { log "dpkg-source failed (see $apt/extract.log)"; return 1; }
    is_release_tree "$apt/tree" || { log "the Debian source is not the 1.0 release"; return 1; }
    rm -rf "$apt/tree/debian"
    mv "$apt/tree" "$work/pristine.new"
    echo "apt-get source pkcs11-provider=$version" >"$work/pristine.new/.tessline-origin"
}

fetch_tarball() {
    local work=$1 tarball=$2 sha=$3 got
    [ -f "$tarball" ] || { log "no source archive at $tarball"; return 1; }
    got=$(sha256sum "$tarball" | cut -d' ' -f1)
    [ "$got" = "$sha" ] || { log "$tarball: sha256 $got, expected $sha"; return 1; }
    rm -rf "$work/unpack"
    mkdir -p "$work/unpack"
    tar -xzf "$tarball" -C "$work/unpack" --no-same-owner
    is_release_tree "$work/unpack/pkcs11-provider-1.0" || { log "$tarball does not hold the 1.0 release"; return 1; }
    mv "$work/unpack/pkcs11-provider-1.0" "$work/pristine.new"
    rm -rf "$work/unpack"
    echo "$tarball" >"$work/pristine.new/.tessline-origin"
}

# Makes $2 equal to $1, rewriting only files whose content differs.
sync_tree() {
    local from=$1 to=$2 f
    mkdir -p "$to"
    (cd "$from" && find . -type d) | while read -r f; do mkdir -p "$to/$f"; done
    (cd "$from" && find . -type f) | while read -r f; do
        if ! cmp -s "$from/$f" "$to/$f"; then cp "$from/$f" "$to/$f"; fi
    done
    (cd "$to" && find . -type f) | while read -r f; do
        [ -e "$from/$f" ] || rm -f "$to/$f"
    done
}

prepare() {
    local work=$1 src=$2 patches=$3 tarball=$4 sha=$5 version=$6 try_apt=$7
    shift 7
    mkdir -p "$work"
    if [ ! -d "$work/pristine" ]; then
        rm -rf "$work/pristine.new"
        if [ "$try_apt" = ON ] && fetch_with_apt "$work" "$version"; then
            :
        else
            rm -rf "$work/pristine.new"
            [ "$try_apt" = ON ] && log "falling back to $tarball"
            fetch_tarball "$work" "$tarball" "$sha" || die "cannot get the pkcs11-provider 1.0 sources"
        fi
        mv "$work/pristine.new" "$work/pristine"
        log "sources from $(cat "$work/pristine/.tessline-origin")"
    fi
    rm -rf "$work/staging"
    cp -a "$work/pristine" "$work/staging"
    local p
    for p in "$patches"/*.patch; do
        patch -p1 -s -N --no-backup-if-mismatch -d "$work/staging" <"$p" || die "$(basename "$p") does not apply"
    done
    for p in "$@"; do cp "$p" "$work/staging/src/"; done
    sync_tree "$work/staging" "$src"
    rm -rf "$work/staging"
}

setup() {
    local src=$1 build=$2 buildtype=$3 sanitize=$4 cc=$5 cxx=$6
    local opts=(--buildtype="$buildtype" -Db_ndebug=false)
    if [ "$sanitize" = ON ]; then
        # Built with the sanitizers, the provider opens modules without
        # RTLD_DEEPBIND, which the sanitizer runtime refuses.
        opts+=(-Db_sanitize=address,undefined -Db_lundef=false)
    fi
    if [ -f "$build/build.ninja" ]; then
        CC=$cc CXX=$cxx meson setup --reconfigure "${opts[@]}" "$build" "$src" >"$build.setup.log" 2>&1 \
            || { cat "$build.setup.log" >&2; die "meson setup failed"; }
    else
        rm -rf "$build"
        CC=$cc CXX=$cxx meson setup "${opts[@]}" "$build" "$src" >"$build.setup.log" 2>&1 \
            || { cat "$build.setup.log" >&2; die "meson setup failed"; }
    fi
}

cmd=${1:-}
shift || true
case "$cmd" in
    prepare) prepare "$@" ;;
    setup) setup "$@" ;;
    *) die "usage: $0 prepare|setup ..." ;;
esac
