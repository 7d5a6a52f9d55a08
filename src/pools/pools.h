#pragma once

// The pools' face: what the conversions in place and the front end call.
// Three schedulers on the one pool layer (pool.h): compression
// (pools/compress.cpp), one member on threads (pools/decode_one.cpp) and
// several small inputs at once (decode_many.cpp). Each is made once per run;
// with fewer than two threads nothing is made, and the single stream does it
// all.

#include <cstdint>
#include <cstdio>

struct pool;

// Parallel compression: the workers and every buffer they use, made once per
// run for the write mode and reused for each member.
struct parallel_engine;
struct compress_pool {
	compress_pool(int threads, const char *mode);
	~compress_pool();
	compress_pool(const compress_pool &) = delete;
	compress_pool &operator=(const compress_pool &) = delete;
	// pools/compress.cpp's alone.
	// NOLINTNEXTLINE(misc-non-private-member-variables-in-classes)
	parallel_engine *engine;
};

// Whether the pool compresses on threads: with none, the single stream.
bool on_threads(const compress_pool &pool);

// copy_compress_parallel takes over both ends as copy_compress does and
// writes one gzip member to the descriptor; output_name is what its
// diagnostics call the output ("notes.gz", "<fd:1>").
void copy_compress_parallel(std::FILE *input, int output,
			    const char *output_name, compress_pool &pool);

// Several members at once. start_member reads the whole input (and closes
// it) into the pool's blocks, writing the blocks of the members before it
// as room is needed, and returns before its own are all written: members
// are written to their descriptors strictly in the order they were
// started, and done, unless null, is called with context as each is
// complete. The descriptor stays the caller's, and so do the bytes: each
// member is the one copy_compress_parallel writes for that input.
// finish_members writes until at most unfinished members are left.
// finish_started_members, before a failure's message, writes those before
// the failing one: all that were read, but none when a write failed, whose
// member is the oldest.
void start_member(std::FILE *input, int output, const char *output_name,
		  void (*done)(void *), void *context, compress_pool &pool);
// The same from a descriptor, read from where it stands to its end and left
// open.
void start_member(int input, int output, const char *output_name,
		  void (*done)(void *), void *context, compress_pool &pool);
void finish_members(compress_pool &pool, unsigned long long unfinished);
unsigned long long unfinished_members(const compress_pool &pool);
void finish_started_members(compress_pool &pool);

// Decompression of one member on every thread, through our own decoder.
// Made once per run; its workers and buffers only at the first input
// large enough.
struct decode_engine;
struct decode_pool {
	explicit decode_pool(int threads);
	~decode_pool();
	decode_pool(const decode_pool &) = delete;
	decode_pool &operator=(const decode_pool &) = delete;
	// pools/decode_one.cpp's alone.
	// NOLINTBEGIN(misc-non-private-member-variables-in-classes)
	int asked;
	decode_engine *engine;
	// NOLINTEND(misc-non-private-member-variables-in-classes)
};

// copy_decompress (stream/stream.h), on the pool's threads when the input is a
// regular file that starts with a member and is worth them; what the
// threads cannot decode and check for sure goes back to the single stream
// from the start of the member concerned. Same contract as copy_decompress.
bool decompress_with(decode_pool &pool, int input, std::FILE *output,
		     const char *input_name);
// True when the pool has threads and an input of size bytes is worth them.
bool decoding_in_parallel(const decode_pool &pool, std::uint64_t size);

// Several inputs decompressed at once: with two threads or more, a small
// regular file is decoded on a worker while the main thread goes on to the
// next operands, and finished at its turn exactly as the single stream
// would have finished it. Made once per run; its workers and buffers only
// at the first input handed over. An input large enough for the threads of
// one member (alone) is decoded there at its turn.
struct many_engine;
struct many_decode_pool {
	many_decode_pool(int threads, decode_pool &alone);
	~many_decode_pool();
	many_decode_pool(const many_decode_pool &) = delete;
	many_decode_pool &operator=(const many_decode_pool &) = delete;
	// pools/decode_many.cpp's alone.
	// NOLINTBEGIN(misc-non-private-member-variables-in-classes)
	int asked;
	decode_pool &alone;
	many_engine *engine;
	// NOLINTEND(misc-non-private-member-variables-in-classes)
};
// Whether a regular input of size bytes is handed over: false without
// threads, or for an input to decode at its turn as alone, or when
// own_input (each task's descriptor its own) and the descriptors leave no
// room. decode_later hands it over. In place, input and output are the
// conversion's source and new file, which stay its own; to standard
// output, output is -1 and the input is the task's to close. input_name
// and operand are what messages call them, as for copy_decompress and
// decompress_in_place. At the task's turn, once its output is complete,
// done (unless null) is called with context and whether it was clean
// (nothing but zeros after the last member); bytes after it are reported
// after that.
bool decoding_later(many_decode_pool &pool, std::uint64_t size, bool own_input);
void decode_later(many_decode_pool &pool, int input, int output,
		  const char *input_name, const char *operand,
		  void (*done)(void *, bool), void *context);
// Finishes every task handed over, oldest first, but none while one is
// being finished (a failure there is that task's).
void finish_decoding(many_decode_pool &pool);
// Finishes the oldest one; false when there is none.
bool finish_one_decoding(many_decode_pool &pool);
// False when an input finished so had bytes after its last member.
bool decoded_clean(const many_decode_pool &pool);

// The workers that take a commit's tasks (groups.cpp), null for none: the
// compressing pool's, and the many-operand pool's once its workers run.
// The one-member decoder's take none: they are there only for runs of
// large files, whose groups hold few conversions. Handed out with pool.h's
// begin_pool_tasks, add_pool_task and end_pool_tasks.
pool *commit_workers(compress_pool &pool);
pool *commit_workers(many_decode_pool &pool);
