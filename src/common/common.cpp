/*
 * Prints the tool's diagnostics, and keeps the state that lets one copy be tried again after the
 * disk fills. Each fatal function runs the failure hook, then prints to standard error and exits
 * with status 1; the report functions only print. For a retry, on_short_of_room must come first,
 * then arm_room_retry, and room_retry_ended closes it. The state is in plain globals without a
 * lock.
 */
#include "common/common.h"
#include "common/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Stays "gzc" only when the process was started without any words at all.
const char *program_name = "gzc";

namespace {

void (*failure_hook)(void *) = nullptr;
void *failure_context = nullptr;

// Taken off before it runs: a failure inside it is reported and ends the run
// by itself.
void run_failure_hook()
{
	void (*hook)(void *) = failure_hook;
	failure_hook = nullptr;
	if (hook != nullptr) {
		int saved = errno;
		hook(failure_context);
		// fatal_errno calls perror after the hook, so errno must still hold the error that ended
		// the run.
		errno = saved;
	}
}

} // namespace

// There is one slot: a later call replaces the hook, and one that has run must be set again.
void on_failure(void (*hook)(void *), void *context)
{
	failure_hook = hook;
	failure_context = context;
}

namespace {

// Goes from off to armed to dropping, and back to off only in room_retry_ended.
enum class room_retry { off, armed, dropping };
room_retry retry_state = room_retry::off;
bool (*room_freed_by)(int) = nullptr;
void (*room_commit)(void *) = nullptr;
void *room_context = nullptr;

} // namespace

void on_short_of_room(bool (*frees_room)(int fd), void (*commit)(void *),
		      void *context)
{
	room_freed_by = frees_room;
	room_commit = commit;
	room_context = context;
}

bool arm_room_retry(int output)
{
	if (room_freed_by == nullptr || !room_freed_by(output))
		return false;
	retry_state = room_retry::armed;
	return true;
}

bool room_retry_ended()
{
	bool dropped = retry_state == room_retry::dropping;
	// Off before the commit runs, so that its own writes are not taken for dropped ones.
	retry_state = room_retry::off;
	if (dropped)
		room_commit(room_context);
	return dropped;
}

bool writes_dropped()
{
	return retry_state == room_retry::dropping;
}

bool write_dropped(int error)
{
	// Armed, EIO returns false and the failure stands; ENOSPC returns true, and from then on so
	// does any error.
	if (retry_state == room_retry::armed && error == ENOSPC)
		retry_state = room_retry::dropping;
	return retry_state == room_retry::dropping;
}

void fatal(const char *message)
{
	run_failure_hook();
	(void)std::fprintf(stderr, "%s: %s\n", program_name, message);
	std::exit(1);
}

void fatal_errno(const char *name)
{
	run_failure_hook();
	std::perror(name);
	std::exit(1);
}

void fatal_about(const char *name, const char *what)
{
	run_failure_hook();
	(void)std::fprintf(stderr, "%s: %s: %s\n", program_name, name, what);
	std::exit(1);
}

void fatal_about_errno(const char *name)
{
	// Taken before the hook, which may fail on its way and set errno.
	int saved = errno;
	fatal_about(name, std::strerror(saved));
}

void report_about(const char *name, const char *what)
{
	(void)std::fprintf(stderr, "%s: %s: %s\n", program_name, name, what);
}

void fatal_cant_gzopen(const char *name)
{
	run_failure_hook();
	report_cant_gzopen(name);
	std::exit(1);
}

void report_cant_gzopen(const char *name)
{
	(void)std::fprintf(stderr, "%s: can't gzopen %s\n", program_name, name);
}

void report_trailing_garbage(const char *name, const char *tail)
{
	(void)std::fprintf(stderr,
			   "%s: %s: trailing garbage after the last member%s\n",
			   program_name, name, tail);
}

void fatal_bad_threads(const char *value)
{
	run_failure_hook();
	(void)std::fprintf(stderr,
			   "%s: GZC_THREADS: expected a number from 0 to 256, "
			   "got '%s'\n",
			   program_name, value);
	std::exit(1);
}

void fatal_same_file(const char *output_name, const char *input_name)
{
	run_failure_hook();
	(void)std::fprintf(stderr, "%s: %s is the same file as %s\n",
			   program_name, output_name, input_name);
	std::exit(1);
}
