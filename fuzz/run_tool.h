#pragma once

// Shared by the fuzz targets: run the tool's own entry point in a child
// process, as the shell would run the program, and judge what it left.

#include <cstddef>
#include <string>
#include <vector>

struct outcome {
	int status;
	std::string out;
	std::string err;
};

// Runs run(argc, argv) in a child whose standard input holds input, with
// standard output and error captured. With a root, the child is shut inside
// it (chroot) so that no fuzzed name can reach a file outside. Ends the
// fuzzing run with a report when the child dies from a signal, hangs, or
// exits with anything but 0 or 1.
outcome run_tool(const std::vector<std::string> &words,
		 const std::string &input, const char *root);

// The same with standard input a pipe that holds input, which cannot be read
// twice. false, and nothing run, when input does not fit in a pipe.
bool run_tool_on_pipe(const std::vector<std::string> &words,
		      const std::string &input, outcome &result);

// How a gzip input ends: every member complete, then nothing or zeros;
// complete members, then other bytes (a lone 1f, or 1f 8b and a header cut
// short, among them); inside a member; at damage, with inflate's text.
enum class decode_end { clean, trailing, cut, damaged };
struct decoded {
	std::string data;
	decode_end end;
	std::string message;
};

// What gzc must make of data, by inflate called directly: members back to
// back, data that does not start with a member copied as it is. data
// receives everything that decodes before an error.
decoded inflate_reference(const std::string &data);

// The same, true when the whole input was sound.
bool reference_decode(const std::string &data, std::string &decoded);

// One gzip member of data, as zlib's deflate writes it.
std::string gzip_member(const std::string &data);

// A file in memory holding data, its offset at the start.
int memory_file(const char *name, const std::string &data);

// Everything a file holds, read from its start.
std::string whole_file(int fd);

// A fresh, empty directory for one target, made once per process under
// GZC_FUZZ_SCRATCH, TMPDIR or /tmp, and removed with all it holds when the
// process exits.
const char *scratch_directory(const char *name);

// Removes everything inside dir, leaving dir itself.
void empty_directory(const char *dir);

void write_file(const std::string &path, const std::string &data);

// Every regular file below dir, by path relative to it, sorted.
std::vector<std::pair<std::string, std::string>>
read_files(const std::string &dir);

// Reports a broken promise with the case that broke it and aborts, which the
// fuzzer records as a crash.
[[noreturn]] void broken(const char *what,
			 const std::vector<std::string> &words,
			 const outcome &result);
