#!/usr/bin/env bash
# Converts every sample image into every output type with one build's
# tavconv, under a frozen clock (IMD, CopyQM and Teledisk files record the
# time they were written), and keeps each output with its messages and exit
# code, so that two builds can be compared with `diff -r`:
#   tools/sample-outputs.sh BUILD_DIR OUT_DIR [SAMPLES_DIR]
# SAMPLES_DIR defaults to ../shared/samples beside the project.  Needs
# faketime (Debian's faketime package).
set -u
bin=$(cd "${1:?usage: sample-outputs.sh BUILD_DIR OUT_DIR [SAMPLES_DIR]}" && pwd)
out=${2:?usage: sample-outputs.sh BUILD_DIR OUT_DIR [SAMPLES_DIR]}
samples=${3:-$(cd "$(dirname "$0")/../.." && pwd)/shared/samples}
command -v faketime >/dev/null || { echo "faketime is missing" >&2; exit 2; }
rm -rf "$out"; mkdir -p "$out"; out=$(cd "$out" && pwd)
types="raw rawoo rawob logical imd dsk edsk apridisk copyqm tele vorn vornt sap qrst jv3 dc42 cfi ydsk myz80 simh gotek gotek72"
# Formats that detection does not reach (they stand after raw) are named.
declare -A itype=([simh_altairz80]=simh [ydsk]=ydsk [dc42]=dc42 [jv3]=jv3)
cd "$samples" || exit 2
for f in */*; do
  case "$f" in *.md|*.tsv) continue ;; esac
  dir=${f%%/*}
  args=()
  [ -n "${itype[$dir]:-}" ] && args=(-itype "${itype[$dir]}")
  for t in $types; do
    o="$out/$(echo "$f" | tr / _).$t"
    case $t in gotek) target="gotek:$o,0" ;; gotek72) target="gotek72:$o,0" ;; *) target=$o ;; esac
    (cd /tmp && TZ=UTC faketime -f '2027-01-01 00:00:00' "$bin/tavconv" "${args[@]}" -otype "$t" \
        "$samples/$f" "$target" > "$o.log" 2>&1; echo $? > "$o.rc")
    sed -i -e "s#$out#OUT#g" "$o.log"
  done
done
