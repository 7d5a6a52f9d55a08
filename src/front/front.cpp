#include "front/front.h"

#include "common/common.h"
#include "common/messages.h"
#include "inplace/inplace.h"
#include "pools/pools.h"
#include "stream/stream.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

command_line scan_command_line(int argc, char **argv)
{
	command_line line{false, false, {'w', 'b', '6', ' ', '\0'}, argc};

	const char *slash = std::strrchr(argv[0], '/');
	const char *base = slash != nullptr ? slash + 1 : argv[0];
	if (std::strcmp(base, "gunzip") == 0) {
		line.decompressing = true;
	} else if (std::strcmp(base, "zcat") == 0) {
		line.decompressing = true;
		line.to_stdout = true;
	}

	// Only exact two-character words are options; anything else, "--" and
	// "-cd" included, is the first operand.
	int i = 1;
	for (; i < argc; i++) {
		const char *word = argv[i];
		if (word[0] != '-' || word[1] == '\0' || word[2] != '\0')
			break;
		char letter = word[1];
		if (letter == 'c')
			line.to_stdout = true;
		else if (letter == 'd')
			line.decompressing = true;
		else if (letter == 'f' || letter == 'h')
			line.write_mode[3] = letter;
		else if (letter == 'r')
			line.write_mode[3] = 'R';
		else if (letter >= '1' && letter <= '9')
			line.write_mode[2] = letter;
		else
			break;
	}
	line.first_operand = i;
	if (line.write_mode[3] == ' ')
		line.write_mode[3] = '\0';
	return line;
}

int thread_count(const char *text, long processors)
{
	constexpr int most = 256;
	if (text == nullptr || text[0] == '\0')
		return 1;
	int value = 0;
	for (const char *p = text; *p != '\0'; p++) {
		if (*p < '0' || *p > '9')
			return -1;
		value = 10 * value + (*p - '0');
		if (value > most)
			return -1;
	}
	if (value != 0)
		return value;
	if (processors < 2)
		return 1;
	return processors > most ? most : static_cast<int>(processors);
}

namespace {

// The processors this process may run on, as nproc counts them: under
// taskset or a container's CPU set, the online ones are more than it gets.
long allowed_processors()
{
	cpu_set_t set;
	CPU_ZERO(&set);
	// Fails only where the kernel's set is larger than cpu_set_t, beyond
	// 1024 processors: far past the cap either way.
	if (sched_getaffinity(0, sizeof set, &set) != 0)
		return sysconf(_SC_NPROCESSORS_ONLN);
	return CPU_COUNT(&set);
}

// Read once, before any file is touched. A value that is no number stops
// the run in either direction: a typo must not quietly cost the threads.
int threads_from_environment()
{
	const char *text = std::getenv("GZC_THREADS");
	// The single stream, without asking the system anything.
	if (text == nullptr || text[0] == '\0')
		return 1;
	int threads = thread_count(text, allowed_processors());
	if (threads < 0)
		fatal_bad_threads(text);
	return threads;
}

// A pipe on standard output as large as the system lets this process make
// it: with the default 64 KiB, the reader's wake-ups cost as much as
// decoding. Asked of the pipe alone, halving from the default limit of
// /proc/sys/fs/pipe-max-size until it is granted; not growing it costs only
// speed.
void grow_pipe()
{
	constexpr int most = 1 << 20;
	int now = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
	for (int size = most; now > 0 && size > now; size /= 2)
		if (fcntl(STDOUT_FILENO, F_SETPIPE_SZ, size) >= 0 ||
		    errno != EPERM)
			return;
}

// Compressed data on a terminal garbles it, and a terminal has none to give:
// refused before the first read, as gzip does. Plain output (zcat, -d -c)
// still goes to one.
void refuse_terminal(const command_line &line, bool filtering)
{
	if (!line.decompressing && (filtering || line.to_stdout) &&
	    isatty(STDOUT_FILENO) == 1)
		fatal(not_to_terminal);
	if (line.decompressing && filtering && isatty(STDIN_FILENO) == 1)
		fatal(not_from_terminal);
}

// Names a descriptor as the library's own messages do.
void descriptor_name(char (&name)[32], int fd)
{
	(void)std::snprintf(name, sizeof name, "<fd:%d>", fd);
}

// Returns false when bytes after the last member were reported.
bool decompress_to(decode_pool &decoding, int input, std::FILE *output,
		   const char *name)
{
	bool clean = decompress_with(decoding, input, output, name);
	if (!clean)
		report_trailing_garbage(name, "");
	return clean;
}

// One member, the whole input, to fd: standard output or a copy of it.
void compress_to(std::FILE *input, int fd, const command_line &line,
		 compress_pool &pool)
{
	if (on_threads(pool)) {
		char name[32];
		descriptor_name(name, fd);
		copy_compress_parallel(input, fd, name, pool);
		return;
	}
	gzFile output = gzdopen(fd, line.write_mode);
	if (output == nullptr)
		fatal(cant_gzdopen_stdout);
	copy_compress(input, output, nullptr);
}

// Returns false when bytes after the last member were reported.
bool filter(const command_line &line, compress_pool &pool,
	    decode_pool &decoding)
{
	if (line.decompressing) {
		char name[32];
		descriptor_name(name, fileno(stdin));
		return decompress_to(decoding, fileno(stdin), stdout, name);
	}
	compress_to(stdin, fileno(stdout), line, pool);
	return true;
}

// Writes everything still under way for the operands before this one.
void finish_earlier(const command_line &line, run_state &run)
{
	if (line.decompressing)
		finish_decoding(run.decoding_many);
	else if (run.overlapping)
		finish_members(run.compressing, 0);
}

// Opens an operand without waiting on it: a FIFO's open waits for its
// writer, who may be waiting for the output of the operands before it. Any
// input that is not a regular file is taken at its turn, once that output is
// written; a FIFO then waits for its writer's first bytes or its close, as
// its open would have: opened again, it would lose what a writer already
// wrote and closed. Returns -1 with errno set, the earlier output not yet
// written.
int open_at_its_turn(const char *operand, const command_line &line,
		     run_state &run, struct stat &st)
{
	int fd = open(operand, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return -1;
	if (fstat(fd, &st) != 0)
		st = {};
	if (!S_ISREG(st.st_mode)) {
		finish_earlier(line, run);
		struct pollfd writer = {fd, POLLIN, 0};
		while (S_ISFIFO(st.st_mode) && poll(&writer, 1, -1) < 0 &&
		       errno == EINTR) {
		}
	}
	int flags = fcntl(fd, F_GETFL);
	if (flags >= 0)
		(void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
	return fd;
}

// Each operand writes through a descriptor of its own that refers to standard
// output, so that closing one member's stream leaves standard output open for
// the next. Standard output itself is closed once, by the caller. Returns
// false when the operand could not be opened and was skipped, or when bytes
// after its last member were reported.
bool operand_to_stdout(const char *operand, const command_line &line,
		       run_state &run)
{
	if (line.decompressing) {
		struct stat st = {};
		int input = open_at_its_turn(operand, line, run, st);
		if (input < 0) {
			// Reported at its turn, after the inputs before it.
			finish_decoding(run.decoding_many);
			report_cant_gzopen(operand);
			return false;
		}
		if (S_ISREG(st.st_mode) &&
		    decoding_later(run.decoding_many,
				   static_cast<std::uint64_t>(st.st_size),
				   true)) {
			decode_later(run.decoding_many, input, -1, operand,
				     operand, nullptr, nullptr);
			return true;
		}
		finish_decoding(run.decoding_many);
		std::FILE *output = fdopen(dup(fileno(stdout)), "wb");
		if (output == nullptr)
			fatal(cant_fdopen_stdout);
		return decompress_to(run.decoding, input, output, operand);
	}
	struct stat st = {};
	int fd_in = open_at_its_turn(operand, line, run, st);
	std::FILE *input = fd_in < 0 ? nullptr : fdopen(fd_in, "rb");
	if (input == nullptr) {
		int error = errno;
		if (fd_in >= 0)
			(void)close(fd_in);
		// Reported at its turn, after the members before it.
		if (run.overlapping)
			finish_members(run.compressing, 0);
		errno = error;
		std::perror(operand);
		return false;
	}
	int fd = dup(fileno(stdout));
	if (fd < 0)
		fatal(cant_gzdopen_stdout);
	if (!run.overlapping) {
		compress_to(input, fd, line, run.compressing);
		return true;
	}
	// Named as the descriptor it would have had alone; the members are
	// written to standard output itself, one after another.
	char name[32];
	descriptor_name(name, fd);
	(void)close(fd);
	start_member(input, fileno(stdout), name, nullptr, nullptr,
		     run.compressing);
	return true;
}

// A skipped operand, or an in-place source kept on purpose, does not stop
// the run, but the status says so: false then.
bool convert_operands(int argc, char **argv, const command_line &line,
		      run_state &run)
{
	bool all_written = true;
	for (int i = line.first_operand; i < argc; i++) {
		bool written = false;
		if (line.to_stdout)
			written = operand_to_stdout(argv[i], line, run);
		else if (line.decompressing)
			written = decompress_in_place(argv[i], run);
		else
			written = compress_in_place(argv[i], line.write_mode,
						    run);
		all_written = written && all_written;
	}
	return all_written;
}

// What is still under way at the end of the operands: committed in place,
// written in operand order to standard output.
void finish_operands(const command_line &line, run_state &run)
{
	if (!line.to_stdout)
		commit_in_place(run);
	else if (run.overlapping)
		finish_members(run.compressing, 0);
	else
		finish_decoding(run.decoding_many);
}

} // namespace

int run(int argc, char **argv)
{
	if (argc < 1 || argv[0] == nullptr)
		fatal(no_program_name);
	program_name = argv[0];
	// The library allocates and frees up to some 300 KiB of stream state
	// per file. By default the C library hands that back to the system at
	// every free and faults it in again for the next file; with many small
	// files that was the largest cost of all.
	mallopt(M_TRIM_THRESHOLD, 1 << 20);

	command_line line = scan_command_line(argc, argv);
	refuse_terminal(line, line.first_operand == argc);
	grow_pipe();
	if (line.to_stdout || line.first_operand == argc)
		watch_size_limit();
	int threads = threads_from_environment();
	compress_pool pool(line.decompressing ? 1 : threads, line.write_mode);
	decode_pool decoding(line.decompressing ? threads : 1);
	if (line.first_operand == argc)
		return filter(line, pool, decoding) ? 0 : 1;
	bool several = argc - line.first_operand > 1;
	// Several inputs to decompress: the small ones on workers, at once.
	many_decode_pool decoding_many(
		line.decompressing && several ? threads : 1, decoding);
	// With several operands the pool works on more than one at a time;
	// a failure is still reported after the members before it.
	run_state run{pool,           decoding,
		      decoding_many,  line.decompressing,
		      line.to_stdout, on_threads(pool) && several};
	arm_failure(run);
	bool all_written = convert_operands(argc, argv, line, run);
	finish_operands(line, run);
	// Also reached when the last operands were skipped: a failed close of
	// standard output must not end in status 0.
	if (line.to_stdout && std::fclose(stdout) != 0)
		fatal(failed_fclose);
	return all_written && decoded_clean(decoding_many) ? 0 : 1;
}
