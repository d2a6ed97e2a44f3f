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
$1 == "batch" { bp[$2 SUBSEP $3] = $4; ba[$2 SUBSEP $3] = $5 }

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

  # The stores in the build chart's order, so that each keeps its colour; then
  # pindrel's other ways of reading.
  nl = 0
  for (j = 1; j <= nsys; j++)
    if (order[j] in has_l && order[j] != "pindrel_load") lcol[++nl] = order[j]
  line = "keys"
  for (j = 1; j <= nl; j++) line = line "\t" (lcol[j] == "pindrel" ? "pindrel, mapped" : label[lcol[j]])
  print line "\tpindrel, loaded\tpindrel get_many\tpindrel get_many, loaded" > lookup
  for (i = 1; i <= nlsets; i++) {
    set = lsets[i]
    for (k = 0; k < 2; k++) {
      line = short(set) (k ? " absent" : " present")
      for (j = 1; j <= nl; j++) line = line "\t" cell(set SUBSEP lcol[j], k, 0)
      line = line "\t" cell(set SUBSEP "pindrel_load", k, 0)
      line = line "\t" cell(set SUBSEP "pindrel", k, 1)
      line = line "\t" cell(set SUBSEP "pindrel_load", k, 1)
      print line > lookup
    }
  }
}

# A lookup rate: of absent keys when `absent`, of get_many when `batched`.
function cell(key, absent, batched) {
  if (batched) return (key in bp) ? (absent ? ba[key] : bp[key]) : "-"
  return (key in p) ? (absent ? a[key] : p[key]) : "-"
}
