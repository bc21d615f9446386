#!/usr/bin/env bash
# Checks that includes and library links under src/ only point down the layers of docs/ARCHITECTURE.md.
# Usage: tools/check_layers.sh [source root]; prints each violation and exits 1 if there is one.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root/src"

# Rank of each top-level folder under src/ (the table of docs/ARCHITECTURE.md); a folder may
# include its own rank and the ones below.
declare -A rank=(
  [core]=0
  [rt]=1
  [api]=2 [auth]=2 [storage]=2 [audio]=2 [media]=2 [upload]=2 [calldetect]=2 [cooldown]=2
  [notify]=2 [update]=2 [mcp]=2
  [shell]=3 [context]=3
  [tray]=4 [overlay]=4 [callprompt]=4
  [state]=5
  [commands]=6
  [app]=7
  [main.cpp]=8
)
rank_of() { echo "${rank[$1]:-}"; }

fail=0
complain() {
  echo "layers: $*" >&2
  fail=1
}

# Every top-level folder must have a rank, so a new subsystem is placed on purpose; and every rank
# names a folder that exists, so the table stays the map of what is there.
for d in */ main.cpp; do
  d=${d%/}
  [[ -n $(rank_of "$d") ]] || complain "src/$d has no layer (add it to tools/check_layers.sh and docs/ARCHITECTURE.md)"
done
for d in $(printf '%s\n' "${!rank[@]}" | sort); do
  [[ -e $d ]] || complain "src/$d has a layer but does not exist (drop it from tools/check_layers.sh)"
done

# Includes: "folder/..." lines of our own headers, all in one awk pass (a fork per line is slow).
ranks=$(for d in */; do d=${d%/}; r=$(rank_of "$d"); [[ -n $r ]] && echo "$d $r"; done)
while read -r msg; do complain "$msg"; done < <(
  grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' --include='*.hpp' --include='*.cpp' \
    --include='*.h' . | sed 's#^\./##' |
    awk -v ranks="$ranks" '
      BEGIN { n = split(ranks, r, "\n"); for (i = 1; i <= n; i++) { split(r[i], kv, " "); rank[kv[1]] = kv[2] } }
      {
        split($0, parts, ":"); file = parts[1]; line = parts[2]
        from = file; sub(/\/.*/, "", from)
        to = $0; sub(/^[^"]*"/, "", to); sub(/\/.*/, "", to)
        if (!(from in rank) || !(to in rank)) next
        if (rank[to] + 0 > rank[from] + 0)
          printf "src/%s:%s includes %s/ (layer %s) from %s/ (layer %s)\n", file, line, to, rank[to], from, rank[from]
      }')

# Library links: a library of ours declared in src/<folder>/CMakeLists.txt must not link one of a
# higher folder.
declare -A lib_folder
for cm in */CMakeLists.txt; do
  folder=${cm%%/*}
  while read -r lib; do lib_folder[$lib]=$folder; done < <(grep -oE 'mk_library\((mk_[a-z0-9_]+)' "$cm" | sed 's/mk_library(//')
done
for cm in */CMakeLists.txt; do
  folder=${cm%%/*}
  rf=$(rank_of "$folder")
  # The DEPS of each mk_library(...) and target_link_libraries(...) call, which may span lines.
  while read -r lib dep; do
    to=${lib_folder[$dep]:-}
    [[ -n $to ]] || continue
    rt=$(rank_of "$to")
    if ((rt > rf)); then
      complain "src/$cm: $lib links $dep of $to/ (layer $rt) from $folder/ (layer $rf)"
    fi
  done < <(awk '
    /mk_library\(|target_link_libraries\(/ { inside = 1; name = ""; text = "" }
    inside { text = text " " $0; if (index($0, ")")) { inside = 0; emit(text) } }
    function emit(t,   n, words, i, lib) {
      gsub(/[()]/, " ", t); n = split(t, words, /[[:space:]]+/)
      lib = ""
      for (i = 1; i <= n; i++) {
        if (words[i] == "mk_library" || words[i] == "target_link_libraries") { lib = words[i + 1]; continue }
        if (lib != "" && words[i] ~ /^mk_/ && words[i] != lib) print lib, words[i]
      }
    }' "$cm")
done

if ((fail)); then
  exit 1
fi
echo "layers: ok"
