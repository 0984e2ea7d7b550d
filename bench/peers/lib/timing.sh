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
# bench_mb_line WORK_TEXT MB V_SECONDS P_SECONDS PEER: the BENCH line for MB megabytes (10^6
# bytes) moved by vzkit in V and by PEER (the name its runs are recorded under) in P (MB/s,
# ratio vzkit/peer), or the failed figures with ratio n/a.
bench_mb_line() {
  local work=$1 mb=$2 v=$3 p=$4 peer=$5 vf pf
  if failed vzkit || failed "$peer"; then
    vf="$(printf '%.1f MB/s' "$(echo "$mb / $v" | bc -l)")"
    pf="$(printf '%.1f MB/s' "$(echo "$mb / $p" | bc -l)")"
    failed vzkit && vf="failed (vzkit exit status)"
    failed "$peer" && pf="failed ($peer exit status)"
    echo "BENCH $work|$vf|$pf|n/a"
    return 0
  fi
  awk -v v="$v" -v p="$p" -v mb="$mb" -v w="$work" 'BEGIN {
    if (v > 0 && p > 0)
      printf "BENCH %s|%.1f MB/s|%.1f MB/s|%.2f\n", w, mb / v, mb / p, p / v
  }'
}
# bench_gib_line WORK_TEXT V_SECONDS C_SECONDS: bench_mb_line for 1 GiB against curl.
bench_gib_line() { bench_mb_line "$1" 1073.741824 "$2" "$3" curl; }
