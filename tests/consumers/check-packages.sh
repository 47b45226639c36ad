#!/usr/bin/env bash
# Makes the packages of a build with cpack and checks what each holds; then
# installs the .deb packages with dpkg into a scratch root and has real hosts
# scan the bundles installed there, beside a copy of the demo main plug-in.
#
#   check-packages.sh <build> <work folder> <demo Orbix.vst> <host>...
#
# <build> installs its bundles under the prefix (not into a plug-in folder).
# The scratch root's dpkg database holds the packages the .deb files depend
# on, copied from this system's, so dpkg checks the dependencies as a real
# install does. Environment: what tests/hosts/scan.sh reads, ORBIX_EXECUTABLE_FOLDER
# and ORBIX_EXECUTABLE_SUFFIX among it (a bundle's executable is
# <bundle>/<folder>/<name><suffix>).
# Exit status: 0 pass, 1 fail.
set -euo pipefail

die() { echo "FAIL: $*"; exit 1; }
[ $# -ge 3 ] || die "usage: check-packages.sh <build> <work folder> <demo Orbix.vst> <host>..."
build="$(realpath "$1")" work="$(realpath -m "$2")" demo="$(realpath "$3")"; shift 3
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
folder="${ORBIX_EXECUTABLE_FOLDER:?ORBIX_EXECUTABLE_FOLDER is not set}"
suffix="${ORBIX_EXECUTABLE_SUFFIX?ORBIX_EXECUTABLE_SUFFIX is not set}"
rm -rf "$work" && mkdir -p "$work/packages"

(cd "$build" && cpack --config CPackConfig.cmake -B "$work/packages") >"$work/cpack.log" 2>&1 \
    || { cat "$work/cpack.log"; die "cpack failed"; }
cd "$work/packages"

# one <file>: the single package file matching the pattern.
one() {
    local found=( $1 )
    [ "${#found[@]}" -eq 1 ] && [ -e "${found[0]}" ] || die "expected one package $1, found: ${found[*]}"
    echo "${found[0]}"
}
# expect_listing <what> <listing> <allowed ERE> <required path>...: every
# entry matches the allowed pattern and every required path is there.
expect_listing() {
    local what="$1" listing="$2" allowed="$3"; shift 3
    local stray
    stray="$(grep -Ev "$allowed" <<<"$listing" || true)"
    [ -z "$stray" ] || die "$what holds what it should not: $stray"
    local path
    for path in "$@"; do
        grep -Fxq "$path" <<<"$listing" || die "$what lacks $path; it holds:
$listing"
    done
}
deb_paths() { dpkg-deb -c "$1" | sed -E 's/^([^ ]+ +){5}//'; }

variants=("Orbix (SC Mono)" "Orbix (SC)" "Orbix (Mono)")
bundle_paths=()
for v in "${variants[@]}"; do
    bundle_paths+=("lib/vst/$v.vst/Contents/Info.plist" "lib/vst/$v.vst/$folder/$v$suffix")
done

variants_deb="$(one 'orbix-variants_*.deb')"
tools_deb="$(one 'orbix-variants-tools_*.deb')"
dev_deb="$(one 'orbix-variants-dev_*.deb')"
# docs <package>: the paths of a package's copyright and changelog.
docs_allowed() { echo "share/(doc/($1/(copyright|changelog\.gz)?)?)?"; }
docs() { echo "share/doc/$1/copyright" "share/doc/$1/changelog.gz"; }
expect_listing "$variants_deb" "$(deb_paths "$variants_deb")" \
    "^\./usr/((lib/(vst/.*)?)|$(docs_allowed orbix-variants))?$" \
    "${bundle_paths[@]/#/./usr/}" $(docs orbix-variants | sed 's|[^ ]*|./usr/&|g')
expect_listing "$tools_deb" "$(deb_paths "$tools_deb")" \
    "^\./usr/((bin/(vst2-probe|variant-doctor)?)|(share/(man/(man1/((vst2-probe|variant-doctor)\.1\.gz)?)?)?)|$(docs_allowed orbix-variants-tools))?$" \
    ./usr/bin/vst2-probe ./usr/bin/variant-doctor ./usr/share/man/man1/vst2-probe.1.gz \
    ./usr/share/man/man1/variant-doctor.1.gz $(docs orbix-variants-tools | sed 's|[^ ]*|./usr/&|g')
expect_listing "$dev_deb" "$(deb_paths "$dev_deb")" \
    "^\./usr/((include/(orbix/(MainEntry\.h)?)?)|(lib/([^/]+/)?(cmake/(OrbixVariants/([A-Za-z]+\.cmake|Info\.plist\.in)?)?)?)|$(docs_allowed orbix-variants-dev))?$" \
    ./usr/include/orbix/MainEntry.h $(docs orbix-variants-dev | sed 's|[^ ]*|./usr/&|g')
deb_paths "$dev_deb" | grep -Eq '/cmake/OrbixVariants/OrbixVariantsConfig\.cmake$' \
    || die "$dev_deb has no OrbixVariantsConfig.cmake"
# The executables keep their mode: a host maps them, a shell runs the tools.
for v in "${variants[@]}"; do
    dpkg-deb -c "$variants_deb" | grep -F "/$v.vst/$folder/$v$suffix" | grep -q '^-rwxr-xr-x' \
        || die "$v.vst's executable lost its mode"
done

expect_listing "variants .tar.gz" "$(tar -tf "$(one 'orbix-variants-*-variants.tar.gz')")" \
    "^((lib/(vst/.*)?)|$(docs_allowed orbix-variants))$" "${bundle_paths[@]}" $(docs orbix-variants)
expect_listing "tools .tar.gz" "$(tar -tf "$(one 'orbix-variants-*-tools.tar.gz')")" \
    "^((bin/(vst2-probe|variant-doctor)?)|(share/(man/(man1/((vst2-probe|variant-doctor)\.1\.gz)?)?)?)|$(docs_allowed orbix-variants-tools))$" \
    bin/vst2-probe bin/variant-doctor share/man/man1/vst2-probe.1.gz share/man/man1/variant-doctor.1.gz \
    $(docs orbix-variants-tools)
expect_listing "development .tar.gz" "$(tar -tf "$(one 'orbix-variants-*-development.tar.gz')")" \
    "^((include/(orbix/(MainEntry\.h)?)?)|(lib/([^/]+/)?(cmake/(OrbixVariants/([A-Za-z]+\.cmake|Info\.plist\.in)?)?)?)|$(docs_allowed orbix-variants-dev))$" \
    include/orbix/MainEntry.h $(docs orbix-variants-dev)

# dpkg -i into the scratch root, with its own database.
root="$work/root" admin="$work/root/var/lib/dpkg"
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
depends="$(for deb in "$variants_deb" "$tools_deb"; do dpkg-deb -f "$deb" Depends; done \
    | tr ',' '\n' | sed -E 's/^ *([^ (]+).*/\1/' | grep -v '^orbix-' | sort -u \
    | sed "s/\$/:$(dpkg --print-architecture)/")"
# shellcheck disable=SC2086
dpkg-query -s $depends >"$admin/status" 2>/dev/null || die "dependencies not installed here: $depends"
# The packages have no maintainer scripts; the two options let a user other
# than root install into the scratch root.
dpkg --root="$root" --force-not-root --force-script-chrootless -i "$variants_deb" "$tools_deb" "$dev_deb" \
    >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; die "dpkg -i into $root failed"; }
plugins="$root/usr/lib/vst"
for v in "${variants[@]}"; do
    [ -f "$plugins/$v.vst/$folder/$v$suffix" ] || die "dpkg did not install $plugins/$v.vst"
done

# What ships is stripped, and each bundle, its executable and Info.plist,
# is under 100 KB.
for exe in "${variants[@]/#/$root/usr/lib/vst/}" "$root/usr/bin/vst2-probe" "$root/usr/bin/variant-doctor"; do
    [ -d "$exe.vst" ] && exe="$exe.vst/$folder/$(basename "$exe")$suffix"
    ! readelf -S --wide "$exe" | grep -Eq ' \.(symtab|debug_info) ' || die "$exe is not stripped"
done
for v in "${variants[@]}"; do
    size="$(find "$plugins/$v.vst" -type f -printf '%s\n' | awk '{ total += $1 } END { print total }')"
    echo "$v.vst: $size bytes"
    [ "$size" -lt 100000 ] || die "$v.vst is $size bytes, not under 100 KB"
done

# lintian: no error and no warning; each informational tag it gives is one
# the README lists, with why.
if command -v lintian >/dev/null; then
    lintian --fail-on error,warning --display-info --tag-display-limit 0 \
        "$variants_deb" "$tools_deb" "$dev_deb" >"$work/lintian.txt" 2>&1 \
        || { cat "$work/lintian.txt"; die "lintian found errors or warnings"; }
    readme="$here/../../README.md"
    for tag in $(sed -nE 's/^[IP]: [^ ]+: ([a-z0-9-]+).*/\1/p' "$work/lintian.txt" | sort -u); do
        grep -Fq "| \`$tag\` |" "$readme" || { cat "$work/lintian.txt"; die "lintian's $tag is not listed in README.md"; }
    done
    echo "lintian: no error, no warning; informational: $(grep -c '^I: ' "$work/lintian.txt" || true)"
else
    die "lintian is not installed (apt-get install lintian)"
fi

# The installed bundles beside the demo main plug-in: the installed probe
# loads each, then each host scans them.
cp -R "$demo" "$plugins/"
installed=()
for v in "${variants[@]}"; do installed+=("$plugins/$v.vst"); done
"$root/usr/bin/vst2-probe" "${installed[@]}" | tee "$work/probe.txt" \
    || die "the installed vst2-probe could not load the installed variants"
for v in "${variants[@]}"; do
    re="$(sed 's/[().]/\\&/g' <<<"$v")"
    grep -Eq "/$re\.vst +effect +$re " "$work/probe.txt" || die "$v.vst did not give the effect named $v"
done
status=0
skipped=0
for host in "$@"; do
    code=0
    ORBIX_STAGE_DIR="$plugins" bash "$here/../hosts/scan.sh" "$host" all || code=$?
    case "$code" in
        0) ;;
        77) skipped=$((skipped + 1)) ;;
        *) status=1 ;;
    esac
done
[ "$status" -eq 0 ] || die "a host did not load the installed variants"
[ "$skipped" -lt "$#" ] || { echo "SKIP: no host installed to scan the installed variants"; exit 77; }
echo "packages ok"
