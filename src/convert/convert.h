#pragma once

#include <cstdint>
#include <cstdio>

#include <zlib.h>

// Stream copy. Each copy takes over both ends, closes both, and returns only
// when everything was read, written and closed without error; on any failure it
// reports and ends the process. The library's messages about a stream opened on
// a descriptor name the file as given (nullptr: the library's own "<fd:N>").
void copy_compress(std::FILE *input, gzFile output, const char *output_name);

// Decompression (decode.cpp): members back to back, input that does not start
// with one copied as it is. Damage, a cut member and failed writes end the
// process, once everything decoded before them is written; input_name is
// what those messages call the input ("notes.gz", "<fd:0>"). Returns false
// when bytes other than zeros follow the last member: the output is complete
// and the caller reports them with report_trailing_garbage, whose tail ends
// the message ("" or "; not removed").
bool copy_decompress(int input, std::FILE *output, const char *input_name);
void report_trailing_garbage(const char *input_name, const char *tail);

// Parallel compression: the workers and every buffer they use, made once per
// run for the write mode and reused for each member. With fewer than two
// threads nothing is made and engine stays null: the single stream is used.
// copy_compress_parallel takes over both ends as copy_compress does and
// writes one gzip member to the descriptor; output_name is what its
// diagnostics call the output ("notes.gz", "<fd:1>").
struct parallel_engine;
struct compress_pool {
	compress_pool(int threads, const char *mode);
	~compress_pool();
	compress_pool(const compress_pool &) = delete;
	compress_pool &operator=(const compress_pool &) = delete;
	// Read by the functions that take the pool; null for the single stream.
	// NOLINTNEXTLINE(misc-non-private-member-variables-in-classes)
	parallel_engine *engine;
	// Set by the caller when the run has several operands: their members
	// then overlap (start_member).
	// NOLINTNEXTLINE(misc-non-private-member-variables-in-classes)
	bool overlapping;
};
void copy_compress_parallel(std::FILE *input, int output,
			    const char *output_name, compress_pool &pool);

// Parallel decompression (parallel_decode.cpp): with two threads or more,
// copy_decompress decodes a large regular file on all of them. Made once per
// run; its workers and buffers only at the first input large enough.
struct decode_engine;
struct decode_pool {
	explicit decode_pool(int threads);
	~decode_pool();
	decode_pool(const decode_pool &) = delete;
	decode_pool &operator=(const decode_pool &) = delete;

private:
	decode_engine *engine;
};

// Before a pool starts its threads (parallel.cpp): grows the descriptor
// table once, while that waits for nothing.
void grow_descriptor_table();

// Several inputs decompressed at once (decode_many.cpp): with two threads or
// more, a small regular file is decoded on a worker while the main thread
// goes on to the next operands, and finished at its turn exactly as the
// single stream would have finished it. Made once per run; its workers and
// buffers only at the first input handed over.
struct many_engine;
struct many_decode_pool {
	explicit many_decode_pool(int threads);
	~many_decode_pool();
	many_decode_pool(const many_decode_pool &) = delete;
	many_decode_pool &operator=(const many_decode_pool &) = delete;

private:
	many_engine *engine;
};
// Whether a regular input of size bytes is handed over: false without a
// pool, or for an input to decode at its turn as alone, or when own_input
// (each task's descriptor its own) and the descriptors leave no room.
// decode_later hands it over. In place, input and output are the
// conversion's source and new file, which stay its own, and the task's turn
// ends in hold_conversion; to standard output, output is -1 and the input
// is the task's to close. input_name and operand are what messages call
// them, as for copy_decompress and decompress_in_place.
bool decoding_later(std::uint64_t size, bool own_input);
void decode_later(int input, int output, const char *input_name,
		  const char *operand);
// Finishes every task handed over, oldest first; the hook that failures,
// conflicts and the end of the operands run.
void finish_decoding();
// Finishes the oldest one; false when there is none.
bool finish_one_decoding();
// False when an input finished so had bytes after its last member.
bool decoded_clean();

// Several members at once, on a pool with an engine. start_member reads the
// whole input (and closes it) into the pool's blocks, writing the blocks of
// the members before it as room is needed, and returns before its own are
// all written: members are written to their descriptors strictly in the
// order they were started, and done, unless null, is called as each is
// complete. The descriptor stays the caller's, and so do the bytes: each
// member is the one copy_compress_parallel writes for that input.
// finish_members writes until at most unfinished members are left.
// finish_started_members, for the failure hook, writes those before the
// failing one: all that were read, but none when a write failed, whose
// member is the oldest.
void start_member(std::FILE *input, int output, const char *output_name,
		  void (*done)(), compress_pool &pool);
// The same from a descriptor, read from where it stands to its end and left
// open.
void start_member(int input, int output, const char *output_name,
		  void (*done)(), compress_pool &pool);
void finish_members(compress_pool &pool, unsigned long long unfinished);
unsigned long long unfinished_members(const compress_pool &pool);
void finish_started_members();

// Tasks for the pool's workers, taken before blocks: after begin_tasks,
// each add_task hands over task(k) for the next k from 0, and end_tasks
// runs those left on the calling thread and returns once all are done. A
// task must not fail the run: it records what it found for the caller.
void begin_tasks(compress_pool &pool, void (*task)(int));
void add_task(compress_pool &pool);
void end_tasks(compress_pool &pool);

// In-place conversion: name into name.gz, and name.gz (or name) into name. The
// result is written to a new file beside the output name; the conversion then
// stays pending until its group is committed (pending.cpp): the new file is
// made durable and renamed over the output name, its directory synced, and
// only then is the source removed. A source that is a symbolic link is
// refused. With a pool that has an engine, compressing uses it. Each returns
// false when the operand's source is kept on purpose and the run goes on;
// every other failure ends the run, after the conversions before it are
// committed.
bool compress_in_place(const char *name, const char *mode, compress_pool &pool);
bool decompress_in_place(const char *name);

// Commits the pending conversions: at the end of the operands.
void commit_in_place();
