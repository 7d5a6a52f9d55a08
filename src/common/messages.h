#pragma once

// Every line the tool prints on standard error, in one place: the fixed
// texts, and the few shapes the others take. Each begins with program_name;
// the fatal ones end the run with status 1 (after the failure hook, as
// fatal does).

// The fixed texts, as the zlib-based tool has always worded them.
constexpr const char failed_gzclose[] = "failed gzclose";
constexpr const char failed_fwrite[] = "failed fwrite";
constexpr const char failed_fclose[] = "failed fclose";
constexpr const char out_of_memory[] = "out of memory";
constexpr const char filename_too_long[] = "filename too long";
constexpr const char cant_gzdopen_stdout[] = "can't gzdopen stdout";
constexpr const char cant_fdopen_stdout[] = "can't fdopen stdout";
constexpr const char not_regular[] = "not a regular file";
constexpr const char symbolic_link[] = "is a symbolic link; not converted";
constexpr const char source_changed[] = "changed while being read; not removed";
constexpr const char deflate_corrupt[] =
	"internal error: deflate stream corrupt";
constexpr const char not_to_terminal[] =
	"compressed data not written to a terminal";
constexpr const char not_from_terminal[] =
	"compressed data not read from a terminal";
constexpr const char no_program_name[] = "started without a program name";

// "PROG: NAME: WHAT", and the end of the run.
[[noreturn]] void fatal_about(const char *name, const char *what);
// "PROG: NAME: <system error>" for errno, and the end of the run.
[[noreturn]] void fatal_about_errno(const char *name);
// "PROG: NAME: WHAT", and the run goes on.
void report_about(const char *name, const char *what);

// "PROG: can't gzopen NAME": fatal in place, reported and skipped with -c.
[[noreturn]] void fatal_cant_gzopen(const char *name);
void report_cant_gzopen(const char *name);

// "PROG: NAME: trailing garbage after the last member" and tail ("" or
// "; not removed"); the run goes on.
void report_trailing_garbage(const char *name, const char *tail);

// "PROG: GZC_THREADS: expected a number from 0 to 256, got 'VALUE'", and the
// end of the run.
[[noreturn]] void fatal_bad_threads(const char *value);

// "PROG: OUT is the same file as IN", and the end of the run.
[[noreturn]] void fatal_same_file(const char *output_name,
				  const char *input_name);
