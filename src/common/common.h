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
