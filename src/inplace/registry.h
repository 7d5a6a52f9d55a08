#pragma once

// The registry of a run's new files in place: the table the signal handler
// reads, the private names the new files are written under, and the ending
// signals, which remove every new file not yet renamed into place.

#include "inplace/pending.h"

#include <csignal>

#include <pthread.h>
#include <sys/types.h>

constexpr int most_pending = 1024;
// Conversions under way at once: created, their copies not yet complete.
constexpr int most_under_way = 64;

enum : int { unused = 0, written = 1, renamed = 2 };

struct entry {
	conversion c;
	// The new file's name in the names below, set before state says
	// written.
	const char *temporary;
	bool keep_source;
	bool source_changed;
	// Read by the signal handler: the new file is there to remove while
	// it is written.
	volatile std::sig_atomic_t state;
};

// The pending conversions, then those under way, oldest first (groups.cpp
// keeps their counts). Global because a signal handler has to reach them.
extern entry entries[most_pending + most_under_way];

// Every signal whose default action ends the process.
sigset_t ending_set();

// Once per run: the new files written are removed at exit and at every
// ending signal, which then ends the process by that signal.
void watch_ending_signals();

// Holds the ending signals back while a file and its record come or go
// together.
struct signals_held {
	signals_held() : previous()
	{
		sigset_t set = ending_set();
		pthread_sigmask(SIG_BLOCK, &set, &previous);
	}
	~signals_held()
	{
		pthread_sigmask(SIG_SETMASK, &previous, nullptr);
	}
	signals_held(const signals_held &) = delete;
	signals_held &operator=(const signals_held &) = delete;

private:
	sigset_t previous;
};

// A name of the tool's own beside base: ".notes.gz.gzc-tmp-k3x9qa". Hidden
// from the usual patterns, it still says what it is if SIGKILL leaves it
// behind, and it fits NAME_MAX whatever the length of base. False when the
// system gives no random bytes.
bool private_name(char *name, const char *base, const char *marker);
