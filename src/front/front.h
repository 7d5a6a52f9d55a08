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

// The whole run; returns 0 when it reaches its end, 1 when an operand written
// to standard output had to be skipped. Every other failure exits with 1.
int run(int argc, char **argv);
