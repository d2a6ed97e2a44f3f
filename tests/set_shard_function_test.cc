// The redis-slot shard function beside the default one: a set is built by
// the function asked for, named in its manifest and BUILD, and read,
// looked up and verified by whichever function its manifest names.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "format/slot.h"
#include "pindrel/set.h"
#include "set/manifest.h"
#include "set/shard.h"
#include "set_build/build_file.h"
#include "support/database_test.h"
#include "support/pairs.h"
#include "support/process.h"
#include "support/set_build.h"

namespace pindrel::test {
namespace {

// Builds sets with the command-line tools and the library under the redis-slot function, and
// checks that placement, lookup and verification all follow the function named on disk. The name
// goes from the --shard-function option into BUILD and MANIFEST, and Set::open takes it from the
// manifest for each later lookup. The tests compare the set's answers with shards worked out
// directly from key_slot and slot_shard, or change the name in a manifest to see that readers
// follow it. The rest pins down what is refused and the warning for a shard that hash tags
// overfill.
class SetShardFunctionTest : public DatabaseTest {
 protected:
  RunResult tool(const std::string& name, const std::vector<std::string>& args,
                 const std::string& input = "") {
    // The tool gets a file as its input even when `input` is empty, so one that reads stdin meets
    // the end of the file and does not wait. Each call overwrites the same file, so calls must not
    // overlap.
    write_file(dir.file("stdin"), input);
    RunOptions options;
    options.stdin_path = dir.file("stdin");
    // A limit on the run, so that a tool that hangs fails the test and does not stall the whole
    // suite.
    options.alarm_seconds = 60;
    std::vector<std::string> argv = {std::string(TOOL_DIR) + "/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, options);
  }
  TempDir sets{set_scratch_base()};
};

// Binary keys, keys with hash tags that share a slot, and repeated keys.
Pairs slot_pairs(uint32_t seed) {
  Pairs pairs = random_pairs(seed, 500);
  // Forty keys share four tags, ten to each: {user1}.1, {user1}.5, {user1}.9 and so on. By the
  // Redis Cluster rule an empty {} is no tag, so the keys of the second form hash whole and need
  // not share a slot.
  for (int i = 0; i < 40; ++i) {
    pairs.emplace_back("{user" + std::to_string(i % 4) + "}." + std::to_string(i), "tagged");
    pairs.emplace_back("{}" + std::to_string(i), "empty tag");
  }
  return pairs;
}

TEST_F(SetShardFunctionTest, ARedisSlotSetHoldsEachKeyInItsSlotsShardAndLooksItUpThere) {
  // One shard takes every slot, 64 divides the 16384 slots evenly, and 5 does not, so uneven slot
  // ranges are covered too.
  for (uint32_t shards : {1u, 5u, 64u}) {
    SCOPED_TRACE(std::to_string(shards) + " shards");
    const Pairs pairs = slot_pairs(shards);
    const std::string name = std::to_string(shards);  // "s" + to_string draws a false -Wrestrict
    const std::string set = sets.file(name + "-shards");
    RunResult built =
        tool("pindrel-build",
             {"--shards", std::to_string(shards), "--shard-function", "redis-slot", set},
             record_stream(pairs));
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.err, "");
    // The two lines are 14 and 26 bytes long, which makes the 40 compared. Reading through CURRENT
    // also shows that the link leads to the new version.
    EXPECT_EQ(read_file(set + "/CURRENT/MANIFEST").substr(0, 40),
              "pindrel-set 1\nshard-function redis-slot\n");

    Result<Set> opened = Set::open(set);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    const std::shared_ptr<const SetVersion> v = opened->pin();
    EXPECT_EQ(v->shard_function(), ShardFunction::kRedisSlot);
    // These are views into `pairs`, which is const and outlives them, so no key is copied and none
    // can move.
    std::vector<std::string_view> keys;
    for (const auto& [key, data] : pairs) {
      // Worked out from the slot functions alone, without the set, so that the set's own choice of
      // shard is checked against something separate.
      const uint32_t home = slot_shard(key_slot(key), shards);
      ASSERT_EQ(v->shard_of(key), home);
      EXPECT_EQ(key_shard(key, shards, ShardFunction::kRedisSlot), home);
      // The record is in its slot's shard file, and found through the set.
      EXPECT_TRUE(v->shard(home).get(key).ok()) << set_shown(key);
      Result<std::string_view> got = opened->get(key);
      ASSERT_TRUE(got.ok()) << set_shown(key);
      // Compared with the shard's answer and not with `data`: for a repeated key, get gives one
      // record, and a later pair of that key may carry other data.
      EXPECT_EQ(*got, *v->shard(home).get(key));
      keys.push_back(key);
    }
    // It shares its tag with keys that are present, so the lookup goes to a shard that holds
    // records of that slot and has to miss there, not in an empty shard.
    keys.push_back("{user1}.absent");
    std::vector<Database::Hit> hits(keys.size());
    ASSERT_TRUE(opened->get_many(keys, hits).ok());
    // Stops one short of the end, because the last key is the absent one, checked separately
    // below.
    for (size_t i = 0; i + 1 < keys.size(); ++i) {
      ASSERT_TRUE(hits[i].found);
      EXPECT_EQ(hits[i].data, *opened->get(keys[i]));
    }
    EXPECT_FALSE(hits.back().found);
    Result<uint64_t> checked = verify(*v);
    ASSERT_TRUE(checked.ok()) << checked.status().message();
    // Repeated keys count once for each record, so the sum is the number of pairs and not of
    // distinct keys.
    EXPECT_EQ(*checked, pairs.size());
  }
}

TEST_F(SetShardFunctionTest, TheStepsBuildTheBytesOfTheOnePassBuild) {
  const Pairs pairs = slot_pairs(9);
  // Both ways of building read this one file, so a difference in the result can come only from the
  // way of building.
  write_file(dir.file("in"), record_stream(pairs));
  const std::string one = sets.file("one"), steps = sets.file("steps");
  ASSERT_EQ(tool("pindrel-build",
                 {"--shards", "6", "--shard-function", "redis-slot", one, dir.file("in")})
                .status,
            0);
  RunResult begun =
      tool("pindrel-set", {"begin", "--shards", "6", "--shard-function", "redis-slot", steps});
  ASSERT_EQ(begun.status, 0) << begun.err;
  // begin prints the new version's directory and a line feed. The line feed is cut off, because
  // the path is an argument to each later step.
  const std::string version = begun.out.substr(0, begun.out.size() - 1);
  EXPECT_EQ(read_file(version + "/BUILD"),
            "pindrel-set-build 1\nshards 6\nshard-function redis-slot\n");
  // The steps must run in this order: split sorts the input out by shard, build makes one shard
  // from what split left, and commit needs all six shards. Each step is a process of its own, so
  // the shard count and function pass between them on disk and not on the command line.
  ASSERT_EQ(tool("pindrel-set", {"split", version, "0", dir.file("in")}).status, 0);
  for (int s = 0; s < 6; ++s)
    ASSERT_EQ(tool("pindrel-set", {"build", version, std::to_string(s)}).status, 0);
  ASSERT_EQ(tool("pindrel-set", {"commit", version}).status, 0);
  // A manifest gives each shard's size, record count and checksum, so equal manifests stand for
  // equal shard files without comparing the files themselves.
  EXPECT_EQ(read_file(steps + "/CURRENT/MANIFEST"), read_file(one + "/CURRENT/MANIFEST"));
}

TEST_F(SetShardFunctionTest, LookupsAndVerifyUseTheFunctionTheManifestNames) {
  // Records placed by the default function, under a manifest that says
  // redis-slot: lookups go to the slot's shard, and verify names the misplaced record.
  const Pairs pairs = {{"alpha", "1"}, {"beta", "2"}, {"gamma", "3"}, {"delta", "4"}};
  std::string version;
  // `version` is opened by its own path below, not through CURRENT, since it is this version's
  // manifest that gets rewritten.
  ASSERT_TRUE(build_set(sets.file("fmix"), 4, pairs, 2, &version).ok());
  Result<Set> fmix = Set::open(version);
  ASSERT_TRUE(fmix.ok());
  EXPECT_EQ(fmix->pin()->shard_function(), ShardFunction::kFmix32Mulshift);
  const std::string manifest = version + "/MANIFEST";
  // Only the name changes. Sizes, record counts and checksums still match the files, so the set
  // opens, and the misplaced records show up only in lookups and in verify.
  write_file(manifest, replaced(read_file(manifest), "fmix32-mulshift", "redis-slot"));
  Result<Set> slot = Set::open(version);
  ASSERT_TRUE(slot.ok()) << slot.status().message();
  size_t found = 0, moved = 0;
  for (const auto& [key, data] : pairs) {
    // Without a third argument key_shard uses the default function, where the records really are.
    // A key is found exactly when both functions agree on its shard.
    const bool same = key_shard(key, 4) == key_shard(key, 4, ShardFunction::kRedisSlot);
    moved += !same;
    found += slot->get(key).ok();
    EXPECT_EQ(slot->get(key).ok(), same) << key;
  }
  // If both functions happened to agree on all four keys, nothing would be misplaced and the
  // checks on verify would mean nothing.
  ASSERT_GT(moved, 0u);
  Result<uint64_t> checked = verify(*slot->pin());
  ASSERT_FALSE(checked.ok());
  EXPECT_NE(checked.status().message().find("the record's key belongs in shard"), std::string::npos)
      << checked.status().message();
  EXPECT_EQ(found, pairs.size() - moved);
}

TEST_F(SetShardFunctionTest, AManifestOrBuildOfAFunctionItCannotHoldIsRefused) {
  std::string version;
  ASSERT_TRUE(build_set(sets.file("m"), 2, {{"k", "v"}}, 2, &version).ok());
  const std::string manifest = version + "/MANIFEST", text = read_file(manifest);
  struct Case {
    const char* from;
    const char* to;
    const char* message;
  };
  const Case cases[] = {
      {"fmix32-mulshift", "redis-slot-2",
       "manifest line 2: unknown shard function \"redis-slot-2\""},
  };
  for (const Case& c : cases) {
    // Each case starts again from `text`, the sound manifest, so the edits do not add up.
    write_file(manifest, replaced(text, c.from, c.to));
    Result<Set> s = Set::open(version);
    ASSERT_FALSE(s.ok()) << c.to;
    EXPECT_EQ(s.status().message(), manifest + ": " + c.message);
  }
  // One shard more than there are slots.
  Manifest many;
  many.function = "redis-slot";
  for (uint32_t i = 0; i <= SLOT_COUNT; ++i) many.shards.push_back({set_shard_name(i), 0, 0, 0});
  write_file(manifest, manifest_text(many));
  Result<Set> s = Set::open(version);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.status().message(),
            manifest +
                ": manifest line 3: 16385 shards, more than the 16384 a set of the "
                "redis-slot function may have");

  // BUILD: the default's text is the one every earlier build wrote.
  EXPECT_EQ(set_build_text(8, ShardFunction::kFmix32Mulshift), "pindrel-set-build 1\nshards 8\n");
  // The flag says whether the text must be accepted. A "held" line is allowed with or without a
  // function line. A shortened function name is refused, and so is one shard more than redis-slot
  // can fill.
  const std::pair<std::string, bool> builds[] = {
      {"pindrel-set-build 1\nshards 8\n", true},
      {"pindrel-set-build 1\nshards 8\nheld\n", true},
      {"pindrel-set-build 1\nshards 8\nshard-function redis-slot\nheld\n", true},
      {"pindrel-set-build 1\nshards 8\nshard-function redis\n", false},
      {"pindrel-set-build 1\nshards 16385\nshard-function redis-slot\n", false},
  };
  for (const auto& [build, sound] : builds) {
    // The version's manifest is still the oversized one from above, so the description has to come
    // from BUILD alone.
    write_file(version + "/BUILD", build);
    Result<SetBuildDescription> d = set_build_description(version);
    EXPECT_EQ(d.ok(), sound) << build;
    if (d.ok()) {
      // A BUILD without a function line means the default function, so builds begun without naming
      // one can still be carried on.
      EXPECT_EQ(d->function, build.find("redis-slot") != std::string::npos
                                 ? ShardFunction::kRedisSlot
                                 : ShardFunction::kFmix32Mulshift);
    }
  }
}

TEST_F(SetShardFunctionTest, TheToolsRefuseAnUnknownFunctionOrTooManyShards) {
  const std::string set = sets.file("refused");
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {"pindrel-build",
       {"--shards", "4", "--shard-function", "crc16", set},
       "pindrel-build: usage: unknown shard function \"crc16\": fmix32-mulshift (the default) or "
       "redis-slot\n"},
      {"pindrel-build",
       {"--shards", "16385", "--shard-function", "redis-slot", set},
       "pindrel-build: usage: --shards needs a whole number from 1 to 16384, not '16385'\n"},
      {"pindrel-build",
       {"--shard-function", "redis-slot", set},
       "pindrel-build: usage: --shard-function needs --shards or --shard-size\n"},
      {"pindrel-set",
       {"begin", "--shards", "4", "--shard-function", "crc16", set},
       "pindrel-set: usage: unknown shard function \"crc16\": fmix32-mulshift (the default) or "
       "redis-slot\n"},
      {"pindrel-set",
       {"begin", "--shards", "16385", "--shard-function", "redis-slot", set},
       "pindrel-set: usage: --shards needs a whole number from 1 to 16384, not '16385'\n"},
  };
  for (const Case& c : cases) {
    RunResult r = tool(c.tool, c.args, "k\tv\n");
    EXPECT_EQ(r.status, 1) << c.message;
    // Only the start of stderr is compared, so a tool may print more after the message.
    EXPECT_EQ(r.err.substr(0, std::string(c.message).size()), c.message);
  }
  // A refusal comes before anything is written: after five refused runs not even the set's
  // directory is there.
  EXPECT_FALSE(file_exists(set));
  // The default function takes up to 65536 shards, as before.
  EXPECT_EQ(tool("pindrel-set", {"begin", "--shards", "16385", set}).status, 0);
}

TEST_F(SetShardFunctionTest, HashTagsThatConcentrateAShardGiveAWarningAndTheBuildSucceeds) {
  std::string plain, tagged;
  // Without tags the keys spread over the slots, and this input must build without a warning. The
  // 1000 tagged keys are added to the same lines for the second build, so they alone bring the
  // warning about.
  for (int i = 0; i < 4000; ++i) plain += "key:" + std::to_string(i) + "\tv\n";
  for (int i = 0; i < 1000; ++i) tagged += "{cart:7}." + std::to_string(i) + "\tv\n";
  const std::string set = sets.file("tags");
  RunResult even = tool("pindrel-build",
                        {"--tsv", "--shards", "8", "--shard-function", "redis-slot", set}, plain);
  EXPECT_EQ(even.status, 0);
  EXPECT_EQ(even.err, "");
  RunResult piled =
      tool("pindrel-build", {"--tsv", "--shards", "8", "--shard-function", "redis-slot", set},
           plain + tagged);
  EXPECT_EQ(piled.status, 0);
  // The tag's text alone gives the slot of every "{cart:7}." key, so this is the shard they all
  // pile up in.
  const uint32_t shard = slot_shard(key_slot("cart:7"), 8);
  Result<Set> s = Set::open(set);
  ASSERT_TRUE(s.ok());
  const uint64_t records = s->pin()->shard_records(shard);
  char times[16];
  // An even share is 5000 / 8 = 625 records. The 1000 tagged keys alone make 1.6 times that, and
  // the untagged keys that fall in the same shard add to it: 1500 records would print as 2.4.
  std::snprintf(times, sizeof times, "%.1f", records / (5000.0 / 8));
  // The whole of stderr is compared, so exactly one warning may appear, and none for the other
  // seven shards. The build still exits with 0.
  EXPECT_EQ(piled.err, "pindrel-build: warning: " + s->pin()->path() + ": shard " +
                           std::to_string(shard) + " holds " + std::to_string(records) +
                           " records, " + times +
                           " times its slots' share: keys that share a {hash tag} share a slot\n");
  // The default function ignores tags: no warning.
  RunResult fmix =
      tool("pindrel-build", {"--tsv", "--shards", "8", sets.file("fmix")}, plain + tagged);
  EXPECT_EQ(fmix.status, 0);
  EXPECT_EQ(fmix.err, "");
}

}  // namespace
}  // namespace pindrel::test
