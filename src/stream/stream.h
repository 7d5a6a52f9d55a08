#pragma once

// The single stream: one input, one output, one thread.

#include <cstdint>
#include <cstdio>

#include <zlib.h>

// Stream copy. Each copy takes over both ends, closes both, and returns only
// when everything was read, written and closed without error; on any failure it
// reports and ends the process. The library's messages about a stream opened on
// a descriptor name the file as given (nullptr: the library's own "<fd:N>").
void copy_compress(std::FILE *input, gzFile output, const char *output_name);

// Decompression (decompress.cpp): members back to back, input that does not
// start with one copied as it is. Damage, a cut member and failed writes end
// the process, once everything decoded before them is written; input_name is
// what those messages call the input ("notes.gz", "<fd:0>"). Returns false
// when bytes other than zeros follow the last member: the output is complete
// and the caller reports them (report_trailing_garbage).
bool copy_decompress(int input, std::FILE *output, const char *input_name);

// Where the threads left a regular file: the input began at byte start of
// it, and the member to decode next at member_at from there; the first
// written bytes of that member's output are out already; first: it is the
// input's first member.
struct resume_point {
	std::uint64_t start;
	std::uint64_t member_at;
	bool first;
	std::uint64_t written;
};
// copy_decompress from that member on: it is decoded again from its start,
// the bytes already written skipped, and the single stream has the last
// word.
bool copy_decompress_from(int input, std::FILE *output, const char *input_name,
			  const resume_point &from);
