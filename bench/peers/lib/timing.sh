# Shared by the bench/peers scripts that time whole tool runs (sourced, not run; WORK must name
# the script's temporary folder).
#   time_of WHO CMD...   prints the seconds CMD took; a failed run is recorded under WHO
#   failed WHO           true when a run of WHO failed
#   median               the median of the numbers on standard input
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
time_of() {
  local who=$1 s e
  shift
  s=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || echo "$who" >> "$WORK/failed"
  e=$(date +%s.%N)
  echo "$e - $s" | bc -l
}
failed() { grep -qx "$1" "$WORK/failed" 2>/dev/null; }
# bench_gib_line WORK_TEXT V_SECONDS C_SECONDS: the BENCH line for 1 GiB moved by vzkit in V and
# by curl in C (MB/s, ratio vzkit/curl), or the failed figures with ratio n/a.
bench_gib_line() {
  local work=$1 v=$2 c=$3 vf cf
  if failed vzkit || failed curl; then
    vf="$(printf '%.1f MB/s' "$(echo "1073.741824 / $v" | bc -l)")"
    cf="$(printf '%.1f MB/s' "$(echo "1073.741824 / $c" | bc -l)")"
    failed vzkit && vf="failed (vzkit exit status)"
    failed curl && cf="failed (curl exit status)"
    echo "BENCH $work|$vf|$cf|n/a"
    return 0
  fi
  awk -v v="$v" -v c="$c" -v w="$work" 'BEGIN {
    if (v > 0 && c > 0)
      printf "BENCH %s|%.1f MB/s|%.1f MB/s|%.2f\n", w, 1073.741824 / v, 1073.741824 / c, c / v
  }'
}
