#!/usr/bin/env bash
# The staged bundles on an older distribution: a Debian 11 (bullseye, glibc
# 2.31) root file system, made with debootstrap and kept under
# build/oldglibc/ for the next run, in which python3 (host.py) loads the main
# plug-in and the three variants and asks each for its effect, and the tools,
# vst2-probe and variant-doctor, check the same folder. Every answer must be
# the one the same host, or the same tool, gives on this machine.
#
#   tests/oldglibc/run.sh [build folder]     (default build/release; as root)
#
# A mirror that cannot be reached or no longer has bullseye (Debian moves old
# releases to archive.debian.org) makes the check skip (exit 77), saying why
# on its last line; set ORBIX_BULLSEYE_MIRROR to use another. Anything else
# missing is a failure.
set -euo pipefail
readonly kSkip=77

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
mirror="${ORBIX_BULLSEYE_MIRROR:-http://deb.debian.org/debian}"
rootfs="$root/build/oldglibc/bullseye"
bundles=("Orbix.vst" "Orbix (SC Mono).vst" "Orbix (SC).vst" "Orbix (Mono).vst")

[ "$(id -u)" -eq 0 ] || { echo "needs root (debootstrap and chroot)" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "debootstrap is not installed" >&2; exit 1; }
command -v wget >/dev/null || { echo "wget is not installed" >&2; exit 1; }

# The bundles, built as they ship.
if [ "$build" = "$root/build/release" ]; then
    (cd "$root" && cmake --preset release && cmake --build --preset release-demo)
fi
cmake --build "$build" --target vst2-probe variant-doctor
tools=(vst2-probe variant-doctor)
for tool in "${tools[@]}"; do
    [ -x "$build/bin/$tool" ] || { echo "not built: $build/bin/$tool" >&2; exit 1; }
done
for bundle in "${bundles[@]}"; do
    [ -d "$build/stage/VST/$bundle" ] || { echo "not staged: $build/stage/VST/$bundle" >&2; exit 1; }
done

if [ ! -e "$rootfs/.complete" ]; then
    status=0
    wget -q --spider "$mirror/dists/bullseye/Release" || status=$?
    if [ "$status" -eq 8 ]; then  # the server answered, without bullseye
        echo "skipped: $mirror has no bullseye (moved to archive.debian.org? set ORBIX_BULLSEYE_MIRROR)"
        exit "$kSkip"
    elif [ "$status" -ne 0 ]; then
        echo "skipped: cannot reach $mirror for a bullseye root file system (wget exit $status; set ORBIX_BULLSEYE_MIRROR)"
        exit "$kSkip"
    fi
    rm -rf "$rootfs"
    mkdir -p "$(dirname "$rootfs")"
    # debootstrap leaves a root file system without /lib64 (so without a
    # loader) where the target's path holds a space; it builds under a
    # folder of its own and moves in when complete.
    work="$(mktemp -d /var/tmp/orbix-bullseye.XXXXXX)"
    trap 'rm -rf "$work"' EXIT
    debootstrap --variant=minbase --include=python3 bullseye "$work/root" "$mirror"
    mv "$work/root" "$rootfs"
    touch "$rootfs/.complete"
fi

# The bundles and the host, copied in afresh.
rm -rf "$rootfs/orbix"
mkdir -p "$rootfs/orbix/VST"
cp "$root/tests/oldglibc/host.py" "$rootfs/orbix/"
mkdir -p "$rootfs/orbix/bin"
for tool in "${tools[@]}"; do cp "$build/bin/$tool" "$rootfs/orbix/bin/"; done
for bundle in "${bundles[@]}"; do cp -a "$build/stage/VST/$bundle" "$rootfs/orbix/VST/"; done

glibc="$(chroot "$rootfs" /usr/bin/python3 -c 'import os; print(os.confstr("CS_GNU_LIBC_VERSION"))')"
echo "root file system: Debian $(cat "$rootfs/etc/debian_version"), $glibc"
inside=()
here=()
for bundle in "${bundles[@]}"; do
    inside+=("/orbix/VST/$bundle")
    here+=("$build/stage/VST/$bundle")
done

expected="$(python3 "$root/tests/oldglibc/host.py" "${here[@]}")"
status=0
got="$(env -i PATH=/usr/bin:/bin "$(command -v chroot)" "$rootfs" /usr/bin/python3 /orbix/host.py "${inside[@]}")" || status=$?
echo "$got"
if [ "$status" -ne 0 ]; then
    echo "a bundle did not load or answered no effect under $glibc" >&2
    exit 1
fi
if [ "$got" != "$expected" ]; then
    echo "answers differ from this machine's:" >&2
    diff <(echo "$expected") <(echo "$got") >&2 || true
    exit 1
fi
echo "all ${#bundles[@]} bundles load and answer as here under $glibc"

# The tools on the same folder, here and there, in a home of nobody's (no
# host settings, no blacklists): what each prints, the folder's path put in
# common, and how it exits.
# run_tool <where: here|there> <tool> <argument>...
run_tool() {
    local where="$1" tool="$2"; shift 2
    local -a environment=(PATH=/usr/bin:/bin HOME=/nonexistent LC_ALL=C.UTF-8)
    local status=0 out
    if [ "$where" = here ]; then
        out="$(cd "$build/stage" && env -i "${environment[@]}" "$build/bin/$tool" "$@" 2>&1)" || status=$?
        out="${out//"$build/stage"//orbix}"
    else
        # shellcheck disable=SC2016  # expanded by the inner shell
        out="$(env -i "${environment[@]}" "$(command -v chroot)" "$rootfs" /bin/sh -c \
            'cd /orbix && exec "$0" "$@"' "/orbix/bin/$tool" "$@" 2>&1)" || status=$?
    fi
    printf '%s\nexit status %d\n' "$out" "$status"
}
tool_failures=0
for tool in "${tools[@]}"; do
    args=(VST)
    [ "$tool" = vst2-probe ] && args=("${bundles[@]/#/VST/}")
    expected="$(run_tool here "$tool" "${args[@]}")"
    got="$(run_tool there "$tool" "${args[@]}")"
    if [ "$got" != "$expected" ]; then
        echo "$tool answers differently under $glibc:" >&2
        diff <(echo "$expected") <(echo "$got") >&2 || true
        tool_failures=$((tool_failures + 1))
    else
        echo "$tool answers as here under $glibc ($(echo "$got" | tail -1))"
    fi
done
[ "$tool_failures" -eq 0 ] || exit 1
