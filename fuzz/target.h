#pragma once

// The entry points a fuzzing engine, or replay_main.cpp, calls in a target.

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes,
				      std::size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
