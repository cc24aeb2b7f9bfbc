# Sourced by the scripts that build a Debian package's own source for Windows.
#
# debian_source PACKAGE WANTED WORK: downloads the source of PACKAGE through a private apt
# configuration of type deb-src kept under WORK (the machine's own package lists stay as
# they are), version WANTED when the mirror still has it, else the newest it has; checks the
# tarballs against the .dsc that apt checked against the signed index; unpacks them into
# WORK/src/PACKAGE and sets debian_source_version to the version it took.

debian_source() {
    local package="$1" wanted="$2" work="$3"
    mkdir -p "$work/etc/sources.list.d" "$work/lists/partial" "$work/cache/archives/partial"
    : >"$work/etc/sources.list"
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [[ -f "$f" ]] || continue
        grep -q 'debian' "$f" || continue
        sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$work/etc/sources.list.d/$(basename "$f")"
    done
    if [[ -f /etc/apt/sources.list ]]; then
        sed -nE 's/^deb (.*debian.*)/deb-src \1/p' /etc/apt/sources.list >"$work/etc/sources.list"
    fi
    local apt_opts=(-o "Dir::Etc::SourceList=$work/etc/sources.list"
                    -o "Dir::Etc::SourceParts=$work/etc/sources.list.d"
                    -o "Dir::State::Lists=$work/lists"
                    -o "Dir::Cache=$work/cache"
                    -o "Debug::NoLocking=1")
    apt-get "${apt_opts[@]}" -qq update 2>&1 | grep -v 'unsandboxed' >&2 || true

    # The wanted version first, then the others the lists offer, newest first.
    local candidates
    mapfile -t candidates < <(
        [[ -z "$wanted" ]] || echo "$wanted"
        apt-cache "${apt_opts[@]}" showsrc "$package" | sed -n 's/^Version: //p' | grep -vxF "$wanted" |
            sort -u | sort -r -V)
    mkdir -p "$work/src"
    debian_source_version=""
    local v
    for v in "${candidates[@]}"; do
        rm -f "$work/src/${package}"_*
        if (cd "$work/src" && apt-get "${apt_opts[@]}" -qq --download-only source "$package=$v" 2>/dev/null); then
            debian_source_version="$v"
            break
        fi
        echo "$package: source of $package $v cannot be downloaded, trying an older one" >&2
    done
    [[ -n "$debian_source_version" ]] || { echo "$package: no source can be downloaded" >&2; return 1; }

    local dsc
    dsc="$(ls "$work/src/${package}"_*.dsc)"
    awk '/^Checksums-Sha256:/ {on=1; next} /^[^ ]/ {on=0} on && NF==3 {print $1 "  " $3}' "$dsc" \
        >"$work/src/sha256sums"
    [[ -s "$work/src/sha256sums" ]] || { echo "$package: no checksums in $dsc" >&2; return 1; }
    (cd "$work/src" && sha256sum --quiet -c sha256sums >&2)
    (cd "$work/src" && dpkg-source --no-check -x "$(basename "$dsc")" "$package" >&2)
}

# A build is kept under a cache root in a folder named after its source version and a hash
# of KEY (the options and tools that shape it), marked whole by a .complete file written last,
# so an interrupted build is redone rather than used. The version that served a wanted one
# last time is remembered, so a warm run needs no network.
cache_prefix() {  # ROOT VERSION KEY
    echo "$1/$2-$(printf '%s\n' "$2" "$3" | sha256sum | cut -c1-16)"
}

cached_build() {  # ROOT WANTED KEY: prints the finished build for WANTED, or fails
    local resolved="$1/source-for-${2:-newest}" prefix
    # WANTED itself, built once when another version was installed here.
    if [[ -n "$2" ]]; then
        prefix="$(cache_prefix "$1" "$2" "$3")"
        [[ -f "$prefix/.complete" ]] && { echo "$prefix"; return 0; }
    fi
    [[ -f "$resolved" ]] || return 1
    prefix="$(cache_prefix "$1" "$(cat "$resolved")" "$3")"
    [[ -f "$prefix/.complete" ]] || return 1
    echo "$prefix"
}

finish_build() {  # ROOT WANTED VERSION PREFIX: marks PREFIX whole, as the build for WANTED
    touch "$4/.complete"
    mkdir -p "$1"
    echo "$3" >"$1/source-for-${2:-newest}"
}

# report_build TAG NAME DEV_PACKAGE WANTED PREFIX HOW: the build log's one line on which source
# version a build is made of, cached or not, and on the Linux package's version where that
# differs. The version is also kept beside the build, in PREFIX/debian-source-version, for
# the Windows package's note.
report_build() {
    local base="${5##*/}" note="$6"
    local version="${base%-*}"  # cache_prefix's folder: VERSION-HASH
    [[ -z "$4" || "$4" == "$version" ]] ||
        note+="; the installed $3 is $4, whose source the mirror did not have"
    echo "$1: $2 $version ($note)" >&2
    [[ "$(cat "$5/debian-source-version" 2>/dev/null)" == "$version" ]] || echo "$version" >"$5/debian-source-version"
}
