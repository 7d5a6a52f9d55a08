#pragma once

// What the invocation name and the options ask for.
struct command_line {
	bool decompressing;
	bool to_stdout;
	// "wb", the level digit, at most one strategy letter, the terminator.
	char write_mode[5];
	// Index of the first operand; the word count when there is none.
	int first_operand;
};

// Reads the invocation name and scans the options; argv[0] must exist.
command_line scan_command_line(int argc, char **argv);

// The compressing threads GZC_THREADS asks for: 1 (the single stream) when
// text is null, empty or "1"; N for "2" to "256"; for "0", one per processor
// the process may run on (processors), at most 256. -1 when text is anything
// else.
int thread_count(const char *text, long processors);

// The whole run; returns 0 when it reaches its end, 1 when an operand written
// to standard output had to be skipped or an input had bytes other than zeros
// after its last member. Every other failure exits with 1.
int run(int argc, char **argv);
