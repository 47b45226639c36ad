# shellcheck shell=bash
# Sourced by the scripts that run Debian's Ardour programs headless (daw.sh,
# variant-doctor's ardour-blacklist.sh, ardour-search-path.sh and verdicts.sh): where Ardour keeps its parts, and how
# one of its programs runs in a home of its own.
#
#   ORBIX_ARDOUR         Ardour's name with its major version, the build's ORBIX_ARDOUR
#   ORBIX_ARDOUR_DIR     Ardour's library folder       (default /usr/lib/<ORBIX_ARDOUR>)
#   ORBIX_ARDOUR_DATA    Ardour's data folder          (default /usr/share/<ORBIX_ARDOUR>)
#   ORBIX_ARDOUR_CONFIG  Ardour's system config folder (default /etc/<ORBIX_ARDOUR>)
ardour_name="${ORBIX_ARDOUR:?ORBIX_ARDOUR, Ardour's name with its major version (the build's), is not set}"
ardour_dir="${ORBIX_ARDOUR_DIR:-/usr/lib/$ardour_name}"
ardour_data="${ORBIX_ARDOUR_DATA:-/usr/share/$ardour_name}"
ardour_config="${ORBIX_ARDOUR_CONFIG:-/etc/$ardour_name}"

# set_ardour_env [library path]: what one of Ardour's programs needs to find
# its parts, as NAME=value words in the array ardour_env (for env); the
# library path, if any, follows Ardour's library folder in LD_LIBRARY_PATH.
set_ardour_env() {
    ardour_env=(LD_LIBRARY_PATH="$ardour_dir${1:+:$1}" ARDOUR_DATA_PATH="$ardour_data"
                ARDOUR_CONFIG_PATH="$ardour_config" ARDOUR_DLL_PATH="$ardour_dir")
}

# in_ardour_home <home> <plug-in folder> <seconds> <output file> <program> <args>...
# Runs the program under timeout, with HOME and the XDG folders in <home>
# (made here), Ardour's VST 2 path set to <plug-in folder>, Ardour's own
# folders, no input and its output into <output file>. Its status is the
# program's; 124 when it timed out.
in_ardour_home() {
    local home="$1" plugins="$2" seconds="$3" out="$4"; shift 4
    mkdir -p "$home/home" "$home/cache" "$home/config" "$home/data"
    set_ardour_env "${LD_LIBRARY_PATH-}"
    env HOME="$home/home" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
        LXVST_PATH="$plugins" "${ardour_env[@]}" timeout "$seconds" "$@" >"$out" 2>&1 </dev/null
}
