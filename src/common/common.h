#pragma once

// The first command-line word exactly as typed (directories included); every
// diagnostic the tool formats itself begins with it.
extern const char *program_name;

// Prints "<program_name>: <message>" on standard error and ends the process
// with status 1.
[[noreturn]] void fatal(const char *message);
