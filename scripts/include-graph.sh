#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Prints the folder-level include graph of the library and the programs beside it (which
# folder includes which) and exits non-zero when an include goes the wrong way — a folder
# including a higher one, a peer, or one it has no business with — or the includes form a
# circle. Test code, benchmarks and fuzz targets are not checked.
#   scripts/include-graph.sh [source root]      (default: the tree this script is in)
set -euo pipefail

root=${1:-"$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"}

# The library's floors, lowest first. A folder may include the folders of every floor below
# its own; folders on one floor are peers and include none of each other.
floors=(
    "include"
    "core"
    "transport"
    "capture"
    "math epc frame flash"
    "drivers"
    "device"
    "record" # recordings: the recorder and the playback transport, above the device API
)
# Above the library: programs that use the public headers like any application, each with
# the one other folder it may use.
declare -A beside=(
    [sim]="include core" # the virtual camera shares the ground floor's byte helpers
    [tools]="include sim" # vexa-demo drives the library against the virtual camera
    [python]="include sim" # public headers; its C++ benchmark hosts a virtual camera
    [viewer]="include tools" # --virtual through the tools' virtual-camera source
)
beside_order=(sim tools python viewer)

declare -A allowed # folder -> the folders it may include, space-separated
folders=()
below=""
for floor in "${floors[@]}"; do
    for f in $floor; do
        allowed[$f]=$below
        folders+=("$f")
    done
    below="$below $floor"
done
for f in "${beside_order[@]}"; do
    allowed[$f]=${beside[$f]}
    folders+=("$f")
done

is_folder() {
    local f
    for f in "${folders[@]}"; do [[ $f == "$1" ]] && return 0; done
    return 1
}

# The folder a quoted include names: its first path component, or for a bare file name the
# public headers when it is one of them and otherwise the including folder itself.
target_of() {
    local name=$1 from=$2
    if [[ $name == vexa/* ]]; then
        echo include
    elif [[ $name == */* ]]; then
        local top=${name%%/*}
        if is_folder "$top"; then echo "$top"; else echo "$from"; fi
    elif [[ -f $root/include/$name ]]; then
        echo include
    else
        echo "$from"
    fi
}

declare -A edge_at # "from to" -> first file:line that makes the edge
include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)"'
for from in "${folders[@]}"; do
    [[ -d $root/$from ]] || continue
    while IFS= read -r hit; do
        file=${hit%%:*}
        rest=${hit#*:}
        line=${rest%%:*}
        text=${rest#*:}
        [[ $text =~ $include_re ]] || continue
        to=$(target_of "${BASH_REMATCH[1]}" "$from")
        [[ $to == "$from" ]] && continue
        key="$from $to"
        [[ -n ${edge_at[$key]:-} ]] || edge_at[$key]="${file#"$root"/}:$line"
    done < <(grep -rnE "$include_re" "$root/$from" \
        --include='*.h' --include='*.hpp' --include='*.c' --include='*.cpp' --include='*.inc' |
        sort -t: -k1,1 -k2,2n)
done

status=0
for from in "${folders[@]}"; do
    uses=""
    for to in "${folders[@]}"; do
        [[ -n ${edge_at["$from $to"]:-} ]] && uses="$uses $to"
    done
    printf '%-10s ->%s\n' "$from" "${uses:- (nothing)}"
done
for from in "${folders[@]}"; do
    for to in "${folders[@]}"; do
        at=${edge_at["$from $to"]:-}
        [[ -n $at ]] || continue
        if [[ " ${allowed[$from]} " != *" $to "* ]]; then
            echo "layering: $from may not include $to ($at)" >&2
            status=1
        fi
    done
done

# A circle needs a wrong-way edge, so the check above names it already; tsort shows the
# circle itself.
edges=""
for key in "${!edge_at[@]}"; do edges+="$key"$'\n'; done
if ! loop=$(printf '%s' "$edges" | tsort 2>&1 >/dev/null) || [[ -n $loop ]]; then
    echo "layering: the includes form a circle:" >&2
    echo "$loop" >&2
    status=1
fi
exit $status
