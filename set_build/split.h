// The split step of a set (pindrel/set_build.h's set_split) on an input that
// the caller has opened already, as the one-pass build's and the tests'.
#pragma once

#include <cstdint>
#include <string>

#include "input/pairs.h"
#include "pindrel/set_build.h"
#include "pindrel/status.h"
#include "set_build/build_input.h"

namespace pindrel {

// As set_split with a descriptor, on `source`, which messages call by its
// name (options.input_name is not read). A fault of the input is also left
// in *input.
Status set_split(const std::string& version_dir, uint32_t part, BuildInput& source,
                 const SetSplitOptions& options, InputError* input);

}  // namespace pindrel
