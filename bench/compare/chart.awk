# Writes the chart's two data files from the rows bench/compare.sh collects
# (see report.awk for the rows): `build`, one line per data set with each
# system's build seconds, and `lookup`, one line per data set and kind of key
# with each store's lookups per second and pindrel's batched rate. Tab
# separated, a header line of column titles, "-" where a system has no figure.

FNR == NR { label[$1] = $2; order[++nsys] = $1; next }
$1 == "build" {
  if (!($2 in seen)) { seen[$2] = 1; sets[++nsets] = $2 }
  b[$2 SUBSEP $3] = $4
  has_b[$3] = 1
}
$1 == "lookup" {
  if (!($2 in lseen)) { lseen[$2] = 1; lsets[++nlsets] = $2 }
  p[$2 SUBSEP $3] = $4
  a[$2 SUBSEP $3] = $5
  has_l[$3] = 1
}
$1 == "batch" { bp[$2] = $4; ba[$2] = $5 }

function short(set) { sub(/ x .*/, "", set); return set }

END {
  line = "data set"
  for (j = 1; j <= nsys; j++) if (order[j] in has_b) line = line "\t" label[order[j]]
  print line > build
  for (i = 1; i <= nsets; i++) {
    line = sets[i]
    for (j = 1; j <= nsys; j++)
      if (order[j] in has_b) line = line "\t" ((sets[i] SUBSEP order[j]) in b ? b[sets[i] SUBSEP order[j]] : "-")
    print line > build
  }

  line = "keys"
  for (j = 1; j <= nsys; j++) if (order[j] in has_l) line = line "\t" label[order[j]]
  print line "\tpindrel get_many" > lookup
  for (i = 1; i <= nlsets; i++) {
    set = lsets[i]
    for (k = 0; k < 2; k++) {
      line = short(set) (k ? " absent" : " present")
      for (j = 1; j <= nsys; j++) {
        if (!(order[j] in has_l)) continue
        key = set SUBSEP order[j]
        line = line "\t" ((key in p) ? (k ? a[key] : p[key]) : "-")
      }
      line = line "\t" ((set in bp) ? (k ? ba[set] : bp[set]) : "-")
      print line > lookup
    }
  }
}
