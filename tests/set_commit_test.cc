// Sets of shards on disk: the shard function's fixed values, the manifest's
// text, and claiming and committing versions.

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pindrel/writer.h"
#include "set/manifest.h"
#include "set/shard.h"
#include "set_build/commit.h"
#include "support/pairs.h"
#include "support/process.h"

namespace pindrel::test {
namespace {

// Checks how keys are placed in shards, what text a manifest may have, and how versions of a set
// are claimed, committed and removed on disk. The first tests work on values and strings alone.
// The fixture then works in a real directory: set_begin claims the next version number and its
// directory, build_shard writes one database per shard into it, and set_commit writes MANIFEST,
// points CURRENT at the newest version and removes older ones. Versions count up from 1 in a fresh
// set, so the literal names in a test depend on the order of its set_begin calls, and an added
// call shifts the later names.
TEST(ShardFunction, FixedValuesPinTheFunction) {
  const struct {
    const char* key;
    KeyHash hash;
    uint32_t mix;
    // Each shard column equals mix * shards / 2^32, rounded down. For "a", 0xEF2FB900 is about
    // 0.934 of 2^32, which gives shard 1 of 2, 7 of 8 and 934 of 1000. Records already on disk
    // were placed by these values, so a changed row means lookups going to the wrong shard of an
    // existing set.
    uint32_t of2, of8, of1000;
  } cases[] = {
      {"", 0x00001505u, 0xC56C89EEu, 1, 6, 771},
      {"a", 0x0002B5C4u, 0xEF2FB900u, 1, 7, 934},
      {"one", 0x0B875B81u, 0x6D33E0D4u, 0, 3, 426},
      {"key0", 0x7C751342u, 0x176E8024u, 0, 0, 91},
      {"user:00000001", 0x2FDB21EFu, 0xD36D00B2u, 1, 6, 825},
      {"00000042", 0x1FE9E083u, 0x760A9CE3u, 0, 3, 461},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string key = c.key;
    const KeyHash h =
        hash_bytes(HASH_START, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    EXPECT_EQ(h, c.hash);
    EXPECT_EQ(shard_mix(h), c.mix);
    EXPECT_EQ(shard_of(h, 1), 0u);
    EXPECT_EQ(shard_of(h, 2), c.of2);
    EXPECT_EQ(shard_of(h, 8), c.of8);
    EXPECT_EQ(shard_of(h, 1000), c.of1000);
  }
  // The whole range of hashes maps into [0, shards), the ends included.
  EXPECT_EQ(shard_of(0, 7), 0u);
  EXPECT_EQ(shard_of(0xFFFFFFFFu, MAX_SHARDS) < MAX_SHARDS, true);
}

TEST(Manifest, TextRoundTripsAndDamageIsNamedByLine) {
  Manifest m;
  m.function = SHARD_FUNCTION;
  // The first checksum starts with a 0 digit, so printing without zero padding would fail the
  // comparison below. Shard 0 has no records and is listed all the same: each shard gets a line,
  // with the size of its file.
  m.shards = {{"shard-00000.db", 2048, 0, 0x0123456789abcdefu},
              {"shard-00001.db", 2128, 3, 0xfedcba9876543210u}};
  const std::string text = manifest_text(m);
  EXPECT_EQ(text,
            "pindrel-set 1\n"
            "shard-function fmix32-mulshift\n"
            "shards 2\n"
            "shard 0 shard-00000.db 2048 0 xxh3-64:0123456789abcdef\n"
            "shard 1 shard-00001.db 2128 3 xxh3-64:fedcba9876543210\n"
            "end\n");
  Manifest back;
  std::string error;
  ASSERT_TRUE(manifest_parse(text, &back, &error)) << error;
  EXPECT_EQ(back.function, m.function);
  ASSERT_EQ(back.shards.size(), 2u);
  EXPECT_EQ(back.shards[1].file, "shard-00001.db");
  EXPECT_EQ(back.shards[1].size, 2128u);
  EXPECT_EQ(back.shards[1].records, 3u);
  EXPECT_EQ(back.shards[1].checksum, 0xfedcba9876543210u);

  // Replaces the first occurrence only. If `from` is not in the text, find gives npos and replace
  // throws std::out_of_range, so an edit that no longer matches the manifest fails the test
  // instead of parsing undamaged text.
  auto changed = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // The cuts count back from the final "end\n", which is 4 bytes: taking off 4 leaves five whole
  // lines, and taking off 2 leaves "en" as a sixth line without its line feed. The NUL case gives
  // its length, 16, because a string built from the literal alone would stop at the NUL.
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } bad[] = {
      {"empty", "", "empty, so not a manifest"},
      {"cut before the end", text.substr(0, text.size() - 4),
       "manifest line 5: no \"end\": the manifest is incomplete"},
      {"cut inside a line", text.substr(0, text.size() - 2),
       "manifest line 6: no line feed at the end"},
      {"another format", changed("pindrel-set 1", "pindrel-set 2"),
       "manifest line 1: unknown manifest format 2"},
      {"not a manifest", changed("pindrel-set 1", "hello"), "manifest line 1: not a set manifest"},
      {"shards out of order", changed("shard 1 ", "shard 2 "), "manifest line 5: expected shard 1"},
      {"fewer shards than declared", changed("shards 2", "shards 3"),
       "manifest line 6: 2 shards listed, 3 declared"},
      {"more shards than declared", changed("shards 2", "shards 1"),
       "manifest line 5: more shards than the 1 declared"},
      {"a path for a file name", changed("shard-00001.db", "../x.db"),
       "manifest line 5: bad shard file name"},
      {"a bad size", changed(" 2128 ", " 21x8 "), "manifest line 5: bad size or record count"},
      {"a short checksum", changed("fedcba9876543210", "fedcba987654321"),
       "manifest line 5: bad checksum"},
      {"an upper-case checksum", changed("fedcba9876543210", "FEDCBA9876543210"),
       "manifest line 5: bad checksum"},
      {"a sign before a checksum", changed("fedcba9876543210", "+edcba9876543210"),
       "manifest line 5: bad checksum"},
      // Bytes quoted in a message are shown escaped.
      {"a CR after the format", changed("pindrel-set 1\n", "pindrel-set 1\r\n"),
       "manifest line 1: unknown manifest format 1\\r"},
      {"a NUL and a tab after the format",
       changed("pindrel-set 1\n", std::string("pindrel-set 1\0\t\n", 16)),
       "manifest line 1: unknown manifest format 1\\x00\\t"},
      {"bytes past ASCII and a backslash", changed("pindrel-set 1\n", "pindrel-set \xc3\xa9\\\n"),
       "manifest line 1: unknown manifest format \\xc3\\xa9\\\\"},
      {"text after the end", text + "x\n", "manifest line 7: text after \"end\""},
      {"no shard count", changed("shards 2", "shards 0"),
       "manifest line 3: expected the shard count"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    // `back` and `error` are reused from case to case, and the whole message is compared, so a
    // failed parse has to replace the text of the failure before it, not add to it.
    EXPECT_FALSE(manifest_parse(c.text, &back, &error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(Manifest, VersionNamesAreFixedWidthAndParseBack) {
  EXPECT_EQ(set_version_name(7), "v00000007");
  EXPECT_EQ(set_shard_name(3), "shard-00003.db");
  uint64_t n = 0;
  EXPECT_TRUE(set_version_number("v00000007", &n));
  EXPECT_EQ(n, 7u);
  // Eight digits are the least width, not the greatest: a number that needs nine is still a
  // version name.
  EXPECT_TRUE(set_version_number("v123456789", &n));
  EXPECT_EQ(n, 123456789u);
  // These have, in order, seven digits, a suffix after the number, another first letter, a sign
  // among the digits, and the name of the link that sits beside the versions. A scan of the set's
  // directory must not take one of them for a version.
  for (const char* other : {"v0000007", "v00000007.tmp-x", "w00000007", "v-0000007", "CURRENT"})
    EXPECT_FALSE(set_version_number(other, &n)) << other;
}

class SetCommitTest : public ::testing::Test {
 protected:
  // Builds shard `i` of `version_dir` from `pairs`.
  void build_shard(const std::string& version_dir, uint32_t i, const Pairs& pairs) {
    // The shard's index alone decides the file; the keys are not checked against the shard
    // function here. A failed ASSERT leaves only this helper, and the calling test goes on with
    // its failure recorded.
    auto w = Writer::create(version_dir + "/" + set_shard_name(i));
    ASSERT_TRUE(w.ok()) << w.status().message();
    for (const auto& [key, data] : pairs) ASSERT_TRUE(w->add(key, data).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  // A committed version of `shards` shards whose shard i holds "k<i>" -> tag.
  uint64_t commit_version(uint32_t shards, const std::string& tag, uint32_t keep) {
    // An ASSERT needs a function that returns void, so this helper, which returns the version
    // number, records its failures with EXPECT.
    Result<uint64_t> v = set_begin(set, shards);
    EXPECT_TRUE(v.ok()) << v.status().message();
    const std::string dir = set_version_dir(set, *v);
    // Only odd shards get a record, and even ones become databases without any. Three shards
    // therefore hold 0, 1 and 0 records, which also puts empty shards through each commit.
    for (uint32_t i = 0; i < shards; ++i)
      build_shard(dir, i, i % 2 == 0 ? Pairs{} : Pairs{{"k" + std::to_string(i), tag}});
    Manifest m;
    Status s = set_commit(dir, keep, &m);
    EXPECT_TRUE(s.ok()) << s.message();
    return *v;
  }
  std::string current() {
    // readlink writes no terminating NUL, so the string is built from the returned length. A
    // missing link, or a CURRENT that is not a link, gives "". The link is not followed, so the
    // result is the bare version name it holds.
    char target[256];
    ssize_t n = readlink((set + "/CURRENT").c_str(), target, sizeof target);
    return n < 0 ? "" : std::string(target, static_cast<size_t>(n));
  }

  TempDir dir;
  // Initialised from `dir`, so it must stay declared after it. This is only a path: the fixture
  // makes no directory there, and the first set_begin starts from nothing.
  const std::string set = dir.file("set");
};

TEST_F(SetCommitTest, ACommitWritesTheManifestAndSwitchesCurrent) {
  const uint64_t v = commit_version(3, "one", 2);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(current(), "v00000001");
  Manifest m;
  std::string error;
  // Read by the version's own path and not through CURRENT, so that the manifest and the switch of
  // the link are checked apart from each other.
  ASSERT_TRUE(manifest_parse(read_file(set + "/v00000001/MANIFEST"), &m, &error)) << error;
  ASSERT_EQ(m.shards.size(), 3u);
  EXPECT_EQ(m.function, "fmix32-mulshift");
  for (uint32_t i = 0; i < 3; ++i) {
    const std::string path = set + "/v00000001/" + set_shard_name(i);
    EXPECT_EQ(m.shards[i].file, set_shard_name(i));
    // Size and checksum are compared with the file as it now lies on disk, so a manifest written
    // from figures taken before the shard was finished would fail here.
    EXPECT_EQ(m.shards[i].size, read_file(path).size());
    EXPECT_EQ(m.shards[i].records, i % 2 == 0 ? 0u : 1u);
    Result<uint64_t> sum = set_file_checksum(path);
    ASSERT_TRUE(sum.ok());
    EXPECT_EQ(m.shards[i].checksum, *sum);
  }
}

TEST_F(SetCommitTest, OldVersionsBeyondKeepAndDeadBuildsAreRemoved) {
  commit_version(2, "first", 2);
  // The claim uses up number 2 although it is never committed, so the next version is 3. No
  // SetHold is passed, so nothing marks this build as still running.
  Result<uint64_t> dead = set_begin(set, 2);  // a build that died before its commit
  ASSERT_TRUE(dead.ok());
  commit_version(2, "second", 2);
  EXPECT_EQ(current(), "v00000003");
  EXPECT_TRUE(file_exists(set + "/v00000001/MANIFEST"));  // kept: the two newest complete
  EXPECT_FALSE(file_exists(set + "/v00000002"));          // the dead build's leftovers
  // With keep at 2, this commit of version 4 leaves 3 and 4, and version 1 drops out as the third
  // newest.
  commit_version(2, "third", 2);
  EXPECT_FALSE(file_exists(set + "/v00000001"));
  EXPECT_TRUE(file_exists(set + "/v00000003/MANIFEST"));
  EXPECT_EQ(current(), "v00000004");
  // A build still running, newer than the committed version, is left alone.
  Result<uint64_t> running = set_begin(set, 2);
  ASSERT_TRUE(running.ok());
  // `running` is version 5 and `last` is version 6, so committing `last` makes `running` an older
  // version. It has no shards and no hold, and goes at once. With keep at 1, version 4 goes too,
  // though it is complete.
  Result<uint64_t> last = set_begin(set, 2);
  ASSERT_TRUE(last.ok());
  for (uint32_t i = 0; i < 2; ++i) build_shard(set_version_dir(set, *last), i, {});
  Manifest m;
  ASSERT_TRUE(set_commit(set_version_dir(set, *last), 1, &m).ok());
  EXPECT_FALSE(file_exists(set + "/v00000004"));
  EXPECT_FALSE(file_exists(set_version_dir(set, *running)));  // older than the commit: dead
}

TEST_F(SetCommitTest, AVersionThatAProcessHoldsIsNeverRemoved) {
  // Every commit here keeps 1, so without the holds the next one would remove each older version.
  commit_version(2, "first", 1);
  SetHold building;  // a build running, older than the next commit
  Result<uint64_t> held = set_begin(set, 2, &building);
  ASSERT_TRUE(held.ok()) << held.status().message();
  SetHold retrying;  // a late commit of an old complete version, under way
  // Version 1 is already committed. A hold protects a complete version in the same way as the
  // unfinished version 2 above.
  ASSERT_TRUE(set_hold(set + "/v00000001", &retrying).ok());
  commit_version(2, "second", 1);
  EXPECT_TRUE(file_exists(set_version_dir(set, *held) + "/BUILD"));
  EXPECT_TRUE(file_exists(set + "/v00000001/MANIFEST"));
  EXPECT_EQ(current(), "v00000003");
  // Once let go of, each goes with the next commit.
  building.release();
  retrying.release();
  // This is version 4. The unfinished version 2 and the complete versions 1 and 3 are all unheld
  // by now, and a single commit removes all three.
  commit_version(2, "third", 1);
  EXPECT_FALSE(file_exists(set_version_dir(set, *held)));
  EXPECT_FALSE(file_exists(set + "/v00000001"));
  EXPECT_FALSE(file_exists(set + "/v00000003"));
  // A hold on a version that is gone says so.
  SetHold gone;
  Status s = set_hold(set + "/v00000001", &gone);
  // The message names the version that is live now, so that whoever lost a directory to a commit
  // can see why it is gone.
  EXPECT_EQ(s.message(), "unable to open " + set +
                             "/v00000001/BUILD: No such file or directory (v00000004, newer, is "
                             "live: a commit removes the older versions that no build or step "
                             "holds at the time)");
  EXPECT_FALSE(gone.held());
}

// Two commits at once: the newer may switch and clean up before the older
// has begun. A version whose shards are all built awaits only its commit,
// and stays for it; the commit after that one takes it if it never came.
TEST_F(SetCommitTest, OfTwoCommitsAtOnceTheOlderSucceedsAfterTheNewerWentLive) {
  commit_version(2, "live", 1);
  std::string ready[2];
  // The loop claims versions 2 and 3 and builds both shards of each, leaving them one set_commit
  // short of complete. Version 4, claimed next, gets only one of its two shards.
  for (std::string& v : ready) {
    Result<uint64_t> begun = set_begin(set, 2);
    ASSERT_TRUE(begun.ok());
    v = set_version_dir(set, *begun);
    for (uint32_t i = 0; i < 2; ++i) build_shard(v, i, {{"k" + std::to_string(i), v}});
  }
  Result<uint64_t> half = set_begin(set, 2);  // one shard of two built: it could not go live
  ASSERT_TRUE(half.ok());
  build_shard(set_version_dir(set, *half), 0, {});
  Manifest m;
  SetCommitReport report;
  // Version 3 is committed first. Version 2 is older, unheld and beyond the one to keep, and it
  // survives only because all its shards are built.
  ASSERT_TRUE(set_commit(ready[1], 1, &m, &report).ok());
  EXPECT_TRUE(report.live);
  EXPECT_TRUE(file_exists(ready[0] + "/shard-00001.db"));
  // The late commit of version 2 succeeds and writes its manifest, but CURRENT stays on 3. The
  // caller learns this from the report, not from the status, which is ok in both cases.
  ASSERT_TRUE(set_commit(ready[0], 1, &m, &report).ok());
  EXPECT_FALSE(report.live);
  EXPECT_EQ(report.live_version, "v00000003");
  EXPECT_EQ(report.newer, "v00000003");
  EXPECT_TRUE(file_exists(ready[0] + "/MANIFEST"));
  EXPECT_TRUE(file_exists(set_version_dir(set, *half)));  // newer than the commit
  // A ready version whose commit never comes goes with the commit after.
  Result<uint64_t> dead = set_begin(set, 2);
  ASSERT_TRUE(dead.ok());
  for (uint32_t i = 0; i < 2; ++i) build_shard(set_version_dir(set, *dead), i, {});
  // Versions 5, 6 and 7 are `dead`, "next" and "after". The commit of 6 spares 5 because its
  // shards are all built, and the commit of 7 no longer does.
  commit_version(2, "next", 1);
  EXPECT_TRUE(file_exists(set_version_dir(set, *dead)));
  commit_version(2, "after", 1);
  EXPECT_FALSE(file_exists(set_version_dir(set, *dead)));
  EXPECT_FALSE(file_exists(set_version_dir(set, *half)));
  EXPECT_FALSE(file_exists(ready[0]));
}

TEST_F(SetCommitTest, ALateRetryOfAnOlderCommitLeavesTheNewerVersionLive) {
  const uint64_t first = commit_version(2, "first", 2);
  commit_version(2, "second", 2);
  ASSERT_EQ(current(), "v00000002");
  Manifest m;
  // A second commit of a complete version is no error. It fills the manifest again and leaves
  // CURRENT alone, as moving the link back to version 1 would undo the newer publication.
  Status s = set_commit(set_version_dir(set, first), 2, &m);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(m.shards.size(), 2u);
  EXPECT_EQ(current(), "v00000002");
  EXPECT_TRUE(file_exists(set + "/v00000001/MANIFEST"));
  // The live version's own retry switches nothing either way.
  ASSERT_TRUE(set_commit(set_version_dir(set, 2), 2, &m).ok());
  EXPECT_EQ(current(), "v00000002");
}

TEST_F(SetCommitTest, AMissingOrDamagedShardFailsTheCommitAndLeavesTheLiveVersion) {
  commit_version(2, "live", 2);
  Result<uint64_t> v = set_begin(set, 3);
  ASSERT_TRUE(v.ok());
  const std::string vdir = set_version_dir(set, *v);
  build_shard(vdir, 0, {{"a", "b"}});
  // Shard 1 is left out while its neighbours exist, so the commit has to look for each of the
  // three shards; finding the first and the last is not enough.
  build_shard(vdir, 2, {});
  Manifest m;
  Status s = set_commit(vdir, 2, &m);
  EXPECT_EQ(s.code(), ErrorCode::kSystem);
  EXPECT_EQ(s.message(), "unable to open " + vdir + "/shard-00001.db: No such file or directory");
  write_file(vdir + "/shard-00001.db", "not a database");
  // The file can be opened now, so the failure changes from a system error to a corrupt one. In
  // both cases no MANIFEST is left behind, and the directory stays an unfinished version that can
  // be committed later.
  s = set_commit(vdir, 2, &m);
  EXPECT_EQ(s.code(), ErrorCode::kCorrupt);
  EXPECT_EQ(current(), "v00000001");
  EXPECT_FALSE(file_exists(vdir + "/MANIFEST"));
  // Once the shard is there, the same commit succeeds.
  unlink((vdir + "/shard-00001.db").c_str());
  // Shards 0 and 2 are still those built before the failed commits. A failure leaves the version's
  // directory as it was, so only the bad shard has to be made again.
  build_shard(vdir, 1, {});
  ASSERT_TRUE(set_commit(vdir, 2, &m).ok());
  EXPECT_EQ(current(), "v00000002");
}

}  // namespace
}  // namespace pindrel::test
