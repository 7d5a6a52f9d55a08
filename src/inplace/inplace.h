#pragma once

// The run: its pools and what it asks for, made once by the front end and
// passed to every conversion, in place or to standard output.

#include "pools/pools.h"

struct run_state {
	compress_pool &compressing;
	decode_pool &decoding;
	many_decode_pool &decoding_many;
	bool decompressing;
	bool to_stdout;
	// Several operands compressed on threads: their members overlap
	// (start_member), each written at its turn.
	bool overlapping;
};

// Sets the run's failure hook (on_failure), once: before a failure's
// message, to standard output, the members or decodings before the failing
// one are written; in place, commit_before_failure (inplace/pending.h) finishes
// those, rolls back the rest and commits.
void arm_failure(run_state &run);

// In-place conversion: name into name.gz, and name.gz (or name) into name. The
// result is written to a new file beside the output name; the conversion then
// stays pending until its group is committed (groups.cpp): the new file is
// made durable and renamed over its output name, its directory synced, and
// only then is the source removed. A source that is a symbolic link is
// refused. Compressing uses the run's pool when it has threads. Each returns
// false when the operand's source is kept on purpose and the run goes on;
// every other failure ends the run, after the conversions before it are
// committed.
bool compress_in_place(const char *name, const char *mode, run_state &run);
bool decompress_in_place(const char *name, run_state &run);

// Commits the pending conversions: at the end of the operands.
void commit_in_place(run_state &run);

// Outside in place: a write past the file-size limit fails with EFBIG and is
// reported as any failed write, where SIGXFSZ's default would end the run
// with status 153; the same signal sent by another process still ends it.
// In place the registry of new files catches it with the other signals.
void watch_size_limit();
