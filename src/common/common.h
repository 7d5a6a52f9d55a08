#pragma once

// The first command-line word exactly as typed (directories included); every
// diagnostic the tool formats itself begins with it.
extern const char *program_name;

// Prints "<program_name>: <message>" on standard error and ends the process
// with status 1.
[[noreturn]] void fatal(const char *message);

// Prints "<name>: <system error>" for errno, as perror does, and ends the
// process with status 1.
[[noreturn]] void fatal_errno(const char *name);

// hook(context) runs once, before the message of a failure that ends the
// run is printed, and is taken off before it runs: in place, the
// conversions finished before the failing one are committed first, as if
// each had been done alone. Null for none.
void on_failure(void (*hook)(void *), void *context);

// In place, a decoding that is tried again from its start when room runs
// out, once the conversions pending are committed and their sources have
// freed their space. on_short_of_room sets the run's two halves of that:
// whether committing them frees room on the file system of a descriptor,
// and the commit. arm_room_retry(output) starts it for the copy about to
// write to output, if a commit would free room there; while it runs, a
// write that fails with ENOSPC is dropped, and so is every write after it:
// writers skip a write while writes_dropped, and on a failed one ask
// write_dropped(errno) whether to go on as if it had been written.
// room_retry_ended ends it: when a write was dropped, it commits and
// returns true, and the caller copies once more from the start. Only the
// thread that writes the copy's output calls them.
void on_short_of_room(bool (*frees_room)(int fd), void (*commit)(void *),
		      void *context);
bool arm_room_retry(int output);
bool room_retry_ended();
bool writes_dropped();
bool write_dropped(int error);
