#pragma once

#include <cstdint>
#include <cstdio>

// Decompression of a regular file on every thread of the decode pool
// (convert.h), for decode.cpp. The input is seen whole, from the first
// member's header on; what the threads cannot decode and check for sure
// goes back to the single stream from the start of the member concerned.

// True when the pool has threads and an input of size bytes is worth them.
bool decoding_in_parallel(std::uint64_t size);

enum class parallel_outcome {
	// Every member decoded, checked and written; nothing but zeros after
	// the last one (clean) or something else (garbage).
	clean,
	garbage,
	// The single stream takes over at member_at (from where the input
	// began), skipping the first written bytes of its output, which are
	// already out. first: it is the input's first member.
	hand_over,
};

struct parallel_result {
	parallel_outcome outcome;
	std::uint64_t member_at;
	std::uint64_t written;
	bool first;
};

// Decodes fd's bytes from start (where the first member begins) to size,
// writing to output. Fails as the single stream fails when writing.
parallel_result decompress_parallel(int fd, std::uint64_t start,
				    std::uint64_t size, std::FILE *output);
