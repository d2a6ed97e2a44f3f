// Building a whole version of a set on this machine in one pass: the input
// is parsed once, on the caller's thread, and its records are written
// straight into the N shard databases by `jobs` worker threads (set_build/scatter.h);
// then the shards' tables are built side by side, and the version is
// committed (set_build/commit.h). The shard files are byte for byte those that
// set_split and set_build_shard give for the same input.
//
// Safety is the steps': the build works in a version directory of its own,
// which no reader looks at until the commit switches CURRENT to it; any
// failure before then removes that directory and leaves the live version
// as it was.
#pragma once

#include <string>

#include "format/format.h"
#include "input/pairs.h"
#include "pindrel/set_build.h"
#include "pindrel/status.h"
#include "set_build/build_input.h"

namespace pindrel {

// As set_build with a descriptor (pindrel/set_build.h), on `source`, which
// messages call by its name (options.input_name is not read). A fault of the
// input is also left in *input; each shard's first record goes at
// `first_record`, which tests set near 2^32 - 1 to reach the 4 GiB limit
// without writing 4 GiB.
Status set_build(const std::string& set_dir, BuildInput& source, const SetBuildOptions& options,
                 SetBuildResult* result, InputError* input = nullptr,
                 Position first_record = HEADER_SIZE);

}  // namespace pindrel
