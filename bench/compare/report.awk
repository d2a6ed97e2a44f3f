# Writes RESULTS.md from the rows bench/compare.sh collects. Reads two files,
# tab-separated: the system labels (id, label), then the results:
#   build   SET SYSTEM SECONDS RATIO BYTES RSS_KIB KEPT RECORDS INPUT_BYTES
# (KEPT: the records the file holds, counted where keys repeat, else "-")
#   lookup  SET SYSTEM PRESENT_PER_S ABSENT_PER_S PINDREL_RATIO_P PINDREL_RATIO_A
#           LOADED_RATIO_P LOADED_RATIO_A
#   batch   SET MODE PRESENT_PER_S ABSENT_PER_S OVER_GET_P OVER_GET_A
# (MODE, and the lookup rows' pindrel modes: pindrel on the mapping,
# pindrel_load on the loaded copy; the ratios are pindrel's rate over the
# store's, and the batched rate over the same mode's get())
#   queries SET COUNT
#   skip    SYSTEM WHY
#   machine NAME VALUE
# Every ratio was taken run by run, then the median over the runs.
# Variable `chart`: the PNG's file name, empty for none.

function mb(bytes) { return sprintf("%.1f", bytes / 1e6) }
function rate(r) { return sprintf("%.0f", r) }
function fmt_ratio(r) { return r >= 100 ? sprintf("%.0f", r) : r >= 10 ? sprintf("%.1f", r) : sprintf("%.2f", r) }
function seconds(s) { return s >= 100 ? sprintf("%.0f", s) : s >= 10 ? sprintf("%.1f", s) : sprintf("%.3f", s) }
function met(ok) { return ok ? "**met**" : "not met" }

FNR == NR { label[$1] = $2; order[++nsys] = $1; next }
$1 == "machine" { mname[++nm] = $2; mvalue[$2] = $3; next }
$1 == "skip" { skip[$2] = $3; next }
$1 == "queries" { queries[$2] = $3; next }
$1 == "build" {
  if (!($2 in seen)) { seen[$2] = 1; sets[++nsets] = $2 }
  key = $2 SUBSEP $3
  b_s[key] = $4; b_ratio[key] = $5; b_bytes[key] = $6; b_rss[key] = $7; b_keeps[key] = $8
  records[$2] = $9; input[$2] = $10
  next
}
$1 == "lookup" {
  if (!($2 in lseen)) { lseen[$2] = 1; lsets[++nlsets] = $2 }
  key = $2 SUBSEP $3
  l_p[key] = $4; l_a[key] = $5; l_rp[key] = $6; l_ra[key] = $7; l_lp[key] = $8; l_la[key] = $9
  next
}
$1 == "batch" {
  key = $2 SUBSEP $3
  bt_p[key] = $4; bt_a[key] = $5; bt_rp[key] = $6; bt_ra[key] = $7
  next
}

function pindrel_mode(s) { return s == "pindrel" || s == "pindrel_load" }
# The peer a system is a form of: SQLite is loaded two ways, every other store one.
function peer_of(s) { return s ~ /^sqlite/ ? "SQLite" : label[s] }
# The name of peer's form `s` where the peer has more than one, in parentheses.
function form(peer, s) { return peer_forms[peer] > 1 ? " (" substr(label[s], length(peer) + 3) ")" : "" }
# Peer's fastest form on data set `set`: the fastest build, or the fastest
# lookups of present or of absent keys; "" when it has no figure there.
function fastest(set, peer, what,    j, s, key, r, best, bestr) {
  best = ""
  for (j = 1; j <= nsys; j++) {
    s = order[j]
    key = set SUBSEP s
    if (pindrel_mode(s) || s == "dd" || peer_of(s) != peer) continue
    if (what == "build") { if (!(key in b_ratio)) continue; r = b_ratio[key] }
    else { if (!(key in l_p)) continue; r = what == "present" ? l_rp[key] : l_ra[key] }
    if (best == "" || r < bestr) { best = s; bestr = r }
  }
  return best
}
function mode_name(s) { return s == "pindrel" ? "mapped" : "loaded" }

END {
  for (j = 1; j <= nsys; j++) {
    s = order[j]
    if (pindrel_mode(s) || s == "dd" || s in skip) continue
    if (!(peer_of(s) in peer_forms)) peers[++npeers] = peer_of(s)
    peer_forms[peer_of(s)]++
  }
  print "# pindrel against other stores"
  print ""
  print "Written by `bench/compare.sh`; rerun it rather than editing. Every figure is the"
  print "median of " mvalue["runs"] " runs, and every ratio the median of the ratios taken within each run,"
  print "where all systems ran one after the other (order rotating per run) on the same"
  print "machine, so ratios are the figures to quote: absolute times on this shared machine drift."
  print ""
  print "## Machine"
  print ""
  print "| | |"
  print "|---|---|"
  for (i = 1; i <= nm; i++) printf "| %s | %s |\n", mname[i], mvalue[mname[i]]
  print ""

  print "## Build"
  print ""
  print "Wall seconds from start to a complete file (each tool syncs it; dd with `conv=fsync`),"
  print "conversion to the store's input format not included. `× pindrel` is the system's time"
  print "over pindrel's (above 1: slower than pindrel). Peak RSS is the process's (a shell and two"
  print "commands for Kyoto and Tokyo Cabinet) highest over the runs."
  for (i = 1; i <= nsets; i++) {
    set = sets[i]
    dup = (set SUBSEP "pindrel") in b_keeps && b_keeps[set SUBSEP "pindrel"] != "-"
    print ""
    printf "### %s: %d records, input %s MB\n\n", set, records[set], mb(input[set])
    printf "| system | seconds | × pindrel | file MB | peak RSS MiB |%s\n", dup ? " records kept |" : ""
    printf "|---|---:|---:|---:|---:|%s\n", dup ? "---:|" : ""
    for (j = 1; j <= nsys; j++) {
      key = set SUBSEP order[j]
      if (!(key in b_s)) continue
      printf "| %s | %s | %s | %s | %.1f |%s\n", label[order[j]], seconds(b_s[key]),
        fmt_ratio(b_ratio[key]), mb(b_bytes[key]), b_rss[key] / 1024,
        dup ? " " b_keeps[key] " |" : ""
    }
  }
  print ""

  print "## Lookups"
  print ""
  print "Random lookups through each store's library, single thread, the database in the page"
  print "cache; every driver reads the same queries in the same order from one block of memory."
  print "Absent keys are present ones with the last byte replaced by `.`, which no key holds. A"
  print "first pass, untimed, checks every answer byte for byte. pindrel reads its file in two"
  print "ways: *mapped*, the file mapped from the page cache as `Database::open(path)` does, and"
  print "*loaded*, `Database::open(path, {.load = true})`, which reads the file at open into a private"
  print "copy on transparent huge pages (SQLite, LMDB, Kyoto and Tokyo Cabinet read the page"
  print "cache through their mappings; Berkeley DB and RocksDB through caches of their own)."
  print "`mapped ÷` and `loaded ÷` are pindrel's `get()` rate in that mode over the store's"
  print "(above 1: pindrel is faster)."
  for (i = 1; i <= nlsets; i++) {
    set = lsets[i]
    print ""
    printf "### %s: %d queries of each kind\n\n", set, queries[set]
    print "| system | present keys/s | mapped ÷ | loaded ÷ | absent keys/s | mapped ÷ | loaded ÷ |"
    print "|---|---:|---:|---:|---:|---:|---:|"
    for (j = 1; j <= nsys; j++) {
      key = set SUBSEP order[j]
      if (!(key in l_p)) continue
      name = pindrel_mode(order[j]) ? "pindrel `get()`, " mode_name(order[j]) : label[order[j]]
      printf "| %s | %s | %s | %s | %s | %s | %s |\n", name, rate(l_p[key]), fmt_ratio(l_rp[key]),
        fmt_ratio(l_lp[key]), rate(l_a[key]), fmt_ratio(l_ra[key]), fmt_ratio(l_la[key])
    }
    for (m = 1; m <= 2; m++) {
      s = m == 1 ? "pindrel" : "pindrel_load"
      key = set SUBSEP s
      if (key in bt_p)
        printf "| pindrel `get_many()`, %s, batches of 1024 | %s | | %s × get() | %s | | %s × get() |\n",
          mode_name(s), rate(bt_p[key]), fmt_ratio(bt_rp[key]), rate(bt_a[key]), fmt_ratio(bt_ra[key])
    }
  }
  print ""

  print "## Each peer at its fastest"
  print ""
  print "Every ratio against the fastest form of each peer: for each data set, the peer's"
  print "fastest build over pindrel's, and pindrel's `get()` rate over the peer's fastest"
  print "lookups of each kind (above 1: pindrel is faster). A peer loaded more than one way names"
  print "the form that was fastest."
  print ""
  printf "| peer |"
  for (i = 1; i <= nsets; i++) printf " build, %s |", sets[i]
  print ""
  printf "|---|"
  for (i = 1; i <= nsets; i++) printf "---:|"
  print ""
  for (p = 1; p <= npeers; p++) {
    printf "| %s |", peers[p]
    for (i = 1; i <= nsets; i++) {
      best = fastest(sets[i], peers[p], "build")
      printf " %s |", best == "" ? "-" : fmt_ratio(b_ratio[sets[i] SUBSEP best]) form(peers[p], best)
    }
    print ""
  }
  print ""
  print "| peer | lookups | present, mapped ÷ | present, loaded ÷ | absent, mapped ÷ | absent, loaded ÷ |"
  print "|---|---|---:|---:|---:|---:|"
  for (i = 1; i <= nlsets; i++) {
    for (p = 1; p <= npeers; p++) {
      bp = fastest(lsets[i], peers[p], "present")
      ba = fastest(lsets[i], peers[p], "absent")
      if (bp == "") continue
      kp = lsets[i] SUBSEP bp
      ka = lsets[i] SUBSEP ba
      printf "| %s | %s | %s%s | %s%s | %s%s | %s%s |\n", peers[p], lsets[i], fmt_ratio(l_rp[kp]),
        form(peers[p], bp), fmt_ratio(l_lp[kp]), form(peers[p], bp), fmt_ratio(l_ra[ka]),
        form(peers[p], ba), fmt_ratio(l_la[ka]), form(peers[p], ba)
    }
  }
  print ""

  print "## Targets"
  print ""
  print "| target | data set | measured | |"
  print "|---|---|---|---|"
  for (i = 1; i <= nsets; i++) {
    set = sets[i]
    best = ""
    for (j = 1; j <= nsys; j++) {
      s = order[j]
      if (pindrel_mode(s) || s == "dd" || !((set SUBSEP s) in b_ratio)) continue
      if (best == "" || b_ratio[set SUBSEP s] < b_ratio[set SUBSEP best]) best = s
    }
    if (best == "") continue
    r = b_ratio[set SUBSEP best]
    printf "| build ≥ 10 × faster than the fastest other | %s | %s × (fastest other: %s) | %s |\n",
      set, fmt_ratio(r), label[best], met(r >= 10)
  }
  for (i = 1; i <= nlsets; i++) {
    set = lsets[i]
    for (m = 1; m <= 2; m++) {
      for (k = 1; k <= 2; k++) {
        best = ""
        for (j = 1; j <= nsys; j++) {
          s = order[j]
          key = set SUBSEP s
          if (pindrel_mode(s) || !(key in l_p)) continue
          r = m == 1 ? (k == 1 ? l_rp[key] : l_ra[key]) : (k == 1 ? l_lp[key] : l_la[key])
          if (best == "" || r < bestr) { best = s; bestr = r }
        }
        if (best == "") continue
        printf "| single lookups ≥ 3 × the fastest other, %s keys, %s | %s | %s × (fastest other: %s) | %s |\n",
          k == 1 ? "present" : "absent", mode_name(m == 1 ? "pindrel" : "pindrel_load"), set,
          fmt_ratio(bestr), label[best], met(bestr >= 3)
      }
    }
  }
  # Batches pay off once the tables outgrow the caches: judged on the largest set.
  largest = ""
  for (i = 1; i <= nlsets; i++)
    if ((lsets[i] SUBSEP "pindrel") in bt_p && (largest == "" || records[lsets[i]] > records[largest]))
      largest = lsets[i]
  if (largest != "") {
    set = largest
    for (m = 1; m <= 2; m++) {
      key = set SUBSEP (m == 1 ? "pindrel" : "pindrel_load")
      if (!(key in bt_p)) continue
      printf "| batched ≥ 2 × pindrel's single lookups, present keys, %s | %s | %s × | %s |\n",
        mode_name(m == 1 ? "pindrel" : "pindrel_load"), set, fmt_ratio(bt_rp[key]), met(bt_rp[key] >= 2)
      printf "| batched ≥ 2 × pindrel's single lookups, absent keys, %s | %s | %s × | %s |\n",
        mode_name(m == 1 ? "pindrel" : "pindrel_load"), set, fmt_ratio(bt_ra[key]), met(bt_ra[key] >= 2)
    }
    # Rates near the memory system's limit (bench/run.sh sets each beside that limit).
    loaded = set SUBSEP "pindrel_load"
    mapped = set SUBSEP "pindrel"
    if (loaded in bt_p)
      printf "| get_many ≥ 8 M present keys/s, loaded | %s | %.2f M/s | %s |\n", set, bt_p[loaded] / 1e6,
        met(bt_p[loaded] >= 8e6)
    if (mapped in bt_p)
      printf "| get_many ≥ 5 M present keys/s, mapped | %s | %.2f M/s | %s |\n", set, bt_p[mapped] / 1e6,
        met(bt_p[mapped] >= 5e6)
    if (loaded in l_p)
      printf "| get() ≥ 2.5 M present keys/s, loaded | %s | %.2f M/s | %s |\n", set, l_p[loaded] / 1e6,
        met(l_p[loaded] >= 2.5e6)
  }
  print ""

  print "## How each store is loaded and read, and why"
  print ""
  print "Each store is loaded the way an expert user of it would load a read-only data set,"
  print "from the same generated records, and every build runs on one thread, as pindrel's does."
  print "A store that wants sorted input sorts it as part of its build: the input comes in"
  print "pindrel's input order, and the sort is part of what that store costs."
  print ""
  print "- **pindrel**: `pindrel out.db out.tmp < input`, the generated input as it is. Read with"
  print "  `pindrel::Database`, mapped and loaded: `get()` per key, `get_many()` in batches of 1024."
  print "- **SQLite, table + index** (sqlite3 shell): `CREATE TABLE kv(k TEXT, v TEXT)`, `.mode tabs`"
  print "  and `.import` of `key<TAB>data` lines (one transaction), then `CREATE INDEX kv_k ON kv(k)`:"
  print "  the schema most SQLite users would write, with the index built once after the load"
  print "  rather than kept up to date row by row."
  print "- **SQLite, WITHOUT ROWID** (sqlite3 shell): `CREATE TABLE kv(k TEXT PRIMARY KEY, v TEXT)"
  print "  WITHOUT ROWID` (where keys repeat, `k TEXT, n INTEGER, v TEXT, PRIMARY KEY (k, n)` with n"
  print "  the record's place in the input, so that a key's first record comes first), the lines"
  print "  `.import`ed into a temporary staging table and then `INSERT INTO kv SELECT ... FROM"
  print "  staging ORDER BY k`. One B-tree keyed by the key: a lookup descends one tree, not the"
  print "  index and then the table, and inserts in key order append at the tree's right edge and"
  print "  fill every page. SQLite's own sort beat GNU sort of the lines followed by an import of"
  print "  the sorted lines (1.8 against 2.1 s on 1M records); an import in input order took 6.7 s;"
  print "  a 1 GiB page cache made the load slower (2.3 s), so the default stays."
  print "  Both SQLite forms: `PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF` (a new file has"
  print "  nothing to roll back; SQLite then never syncs it, where every other build does), temporary"
  print "  files in `--dir`. Read through libsqlite3: the file opened read-only with `PRAGMA"
  print "  mmap_size` over the whole file, one prepared `SELECT v FROM kv WHERE k = ?1` bound and"
  print "  reset per key, inside one read transaction."
  print "- **LMDB**: `pindrel-compare-lmdb-build` (bench/compare/lmdb_build.cc) reads pindrel's input,"
  print "  sorts the records by key and appends them with `MDB_APPEND`, the bulk load of `mdb_load -a`:"
  print "  every page filled, no search of the tree. One file (`MDB_NOSUBDIR`), `MDB_NOSYNC` and"
  print "  `MDB_NOLOCK`, a commit every 100000 records and one `mdb_env_sync` at the end. Where keys"
  print "  repeat, `MDB_DUPSORT` with each key's records sorted by data and `MDB_APPENDDUP`. Read"
  print "  through liblmdb: `MDB_RDONLY | MDB_NOSUBDIR | MDB_NOLOCK`, one read transaction, `mdb_get`."
  print "- **Berkeley DB hash**: `pindrel-compare-bdb-build` (bench/compare/bdb_build.cc) through"
  print "  libdb's C API: `DB_HASH` with `h_nelem` set to the number of keys, so that the table never"
  print "  splits as it grows, and a cache of three times the input, so that no page is written"
  print "  before the end (`db5.3_load`'s own small cache writes and rereads pages all through the"
  print "  load); `DB_DUP` where keys repeat; records in input order; closing the database writes"
  print "  and syncs it. Read through libdb's C API: `DB_RDONLY`, no environment, a private cache a"
  print "  quarter larger than the file."
  print "- **Kyoto Cabinet hash**: `kchashmgr create -bnum 2×keys` then `kchashmgr import` of"
  print "  `key<TAB>data` lines: a bucket array of twice the keys, so that chains stay short and the"
  print "  file is never rebuilt. Read through libkyotocabinet's `HashDB`: `OREADER | ONOLOCK`, the"
  print "  whole file memory-mapped (`tune_map`), `get` into a buffer of ours."
  print "- **Tokyo Cabinet hash**: `tchmgr create` with 2×keys buckets, for the same reason, then"
  print "  `tchmgr importtsv`. Read through libtokyocabinet: `HDBOREADER | HDBONOLCK`, the whole file"
  print "  memory-mapped (`tchdbsetxmsiz`), `tchdbget3` into a buffer of ours."
  print "- **RocksDB SST**: `pindrel-compare-sst-build` (bench/compare/sst_build.cc) reads the same"
  print "  input as pindrel, sorts the records by key and writes them with `SstFileWriter`, RocksDB's"
  print "  bulk load (no memtable, no compaction): default options (block-based table, default"
  print "  compression) and a Bloom filter of 10 bits per key, the usual setting for point lookups."
  print "  An SST file alone offers only iterators, so the lookup driver ingests it (untimed) into a"
  print "  database and reads it with `DB::Get` into a `PinnableSlice`, opened read-only with a block"
  print "  cache larger than the file."
  print "- **dd**: `dd if=input of=copy bs=1M conv=fsync`, the cost of copying the input to a synced"
  print "  file: the floor for any tool that reads the input and writes a file of its size."
  print ""
  print "Where keys repeat, Kyoto Cabinet, Tokyo Cabinet and the SST keep only the last record of"
  print "each key (their load overwrites); pindrel, both SQLite forms, LMDB (`MDB_DUPSORT`) and"
  print "Berkeley DB (`DB_DUP`) keep every record. `records kept` is counted in each file by the"
  print "store's own tool (pindrel-stats, `SELECT count(*)`, mdb_stat, db5.3_stat, kchashmgr inform,"
  print "tchmgr inform, the SST's table properties). LMDB's sorted duplicates hold a key's identical"
  print "data items once, so it keeps a few records fewer where the generator repeats one."

  n = 0
  for (s in skip) n++
  if (n > 0) {
    print ""
    print "## Skipped"
    print ""
    for (j = 1; j <= nsys; j++)
      if (order[j] in skip) printf "- %s: %s\n", label[order[j]], skip[order[j]]
  }
  if (chart != "") {
    print ""
    print "## Chart"
    print ""
    printf "![Build seconds per data set and lookups per second per system](%s)\n", chart
  }
  if (cluster_md != "" && (getline line < cluster_md) > 0) {
    # CLUSTER.md's figures, below its title; bench/cluster/run.sh --report
    # replaces them here between the markers when it writes CLUSTER.md.
    print ""
    print "## A set served by a cluster of nodes"
    print ""
    print "<!-- cluster: bench/cluster/run.sh --report writes this section and CLUSTER.md from one run -->"
    getline line < cluster_md  # the blank line after the title
    while ((getline line < cluster_md) > 0) print line
    print "<!-- end cluster -->"
  }
  print ""
  print "## Elsewhere in bench/"
  print ""
  print "- [SETS.md](SETS.md): sets of 1 to 16 shards built by `pindrel-build --shards` beside one"
  print "  file and dd, by shards and by jobs (`bench/set_build.sh --report`)."
  print "- [python/README.md](python/README.md): lookups from Python beside python3-lmdb, sqlite3"
  print "  and dbm (`bench/python/run.sh`), and a set built on Dask beside pindrel-build"
  print "  (`bench/python/dask_build.py`)."
  print "- [SERVE.md](SERVE.md): pindrel-serve beside redis-server 7 on the same data, over the"
  print "  Redis protocol: GET pipelined and not, MGET, threads, latency at a fixed rate, versions"
  print "  switched under load, memory per connection (`bench/serve/run.sh --report`)."
  print "- [CLUSTER.md](CLUSTER.md): pindrel-serve nodes in cluster mode, GET and MGET by a"
  print "  cluster client on 1 to 4 nodes beside one node serving the whole set"
  print "  (`bench/cluster/run.sh --report`)."
}
