// Until it is renamed, a new file is removed at exit and at every signal
// whose default action ends the process, which then ends it by that signal.
// The signals are held back while a file and its record come or go together:
// at its creation, its rename and the whole removal of its source. Those
// that a fault raises (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT) are
// held too, since another process can send them as well: a kernel that finds
// one of them blocked when the thread itself faults ends the process at once,
// without the clean-up, as SIGKILL would. That is sound because the windows
// hold nothing but system calls on descriptors and names formed before them,
// and a system call given a bad address fails with EFAULT rather than
// faulting: the program cannot raise a fault of its own inside a window.
// Signals 32 and 33 belong to the C library and cannot be held or caught.

#include "inplace/registry.h"

#include "inplace/inplace.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

entry entries[most_pending + most_under_way];

namespace {

// Every signal whose default action ends the process, but for the real-time
// ones, which are added by their range.
constexpr int ending_signals[] = {
	SIGHUP,    SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2,   SIGPIPE,
	SIGALRM,   SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
	SIGSTKFLT, SIGIO,   SIGPWR,  SIGSYS,  SIGILL,    SIGTRAP,
	SIGABRT,   SIGBUS,  SIGFPE,  SIGSEGV,
};

} // namespace

sigset_t ending_set()
{
	sigset_t set;
	sigemptyset(&set);
	for (int number : ending_signals)
		sigaddset(&set, number);
	for (int number = SIGRTMIN; number <= SIGRTMAX; number++)
		sigaddset(&set, number);
	return set;
}

namespace {

void remove_written()
{
	for (entry &e : entries) {
		if (e.state == written) {
			e.state = unused;
			(void)unlinkat(e.c.directory, e.temporary, 0);
		}
	}
}

// A write past the file-size limit raises SIGXFSZ in the writing process
// itself; ignored, the write fails with EFBIG and is reported as any failed
// write is, with the conversions before it committed. The same signal sent
// by another process ends the run as every other ending signal does.
bool raised_by_the_limit(int number, const siginfo_t *info)
{
	return number == SIGXFSZ && info != nullptr &&
	       info->si_code == SI_USER && info->si_pid == getpid();
}

// Installed with SA_NODEFER: once the handler is taken off, the raise ends
// the process by the same signal, as if the tool had never caught it.
extern "C" void end_by_signal(int number, siginfo_t *info, void * /*context*/)
{
	if (raised_by_the_limit(number, info))
		return;
	struct sigaction action = {};
	action.sa_handler = SIG_DFL;
	sigemptyset(&action.sa_mask);
	(void)sigaction(number, &action, nullptr);
	remove_written();
	(void)raise(number);
}

void catch_signal(int number)
{
	struct sigaction action = {};
	// One ignored or handled when the run started stays so (a run under
	// nohup keeps ignoring the hangup).
	if (sigaction(number, nullptr, &action) != 0 ||
	    action.sa_handler != SIG_DFL)
		return;
	action = {};
	action.sa_sigaction = end_by_signal;
	action.sa_flags = static_cast<int>(SA_SIGINFO | SA_NODEFER);
	sigemptyset(&action.sa_mask);
	(void)sigaction(number, &action, nullptr);
}

} // namespace

void watch_ending_signals()
{
	(void)std::atexit(remove_written);
	for (int number : ending_signals)
		catch_signal(number);
	for (int number = SIGRTMIN; number <= SIGRTMAX; number++)
		catch_signal(number);
}

bool private_name(char *name, const char *base, const char *marker)
{
	constexpr std::size_t random_length = 6;
	constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz234567";
	// Asked for 32 names at a time: a run of many files needs two names
	// for each.
	static unsigned char bytes[32 * random_length];
	static std::size_t used = sizeof bytes;
	if (used == sizeof bytes) {
		if (getrandom(bytes, sizeof bytes, 0) !=
		    static_cast<ssize_t>(sizeof bytes))
			return false;
		used = 0;
	}
	char tail[random_length + 1];
	for (std::size_t i = 0; i < random_length; i++)
		tail[i] = letters[bytes[used + i] % (sizeof letters - 1)];
	used += random_length;
	tail[random_length] = '\0';
	int room = static_cast<int>(NAME_MAX - 1 - std::strlen(marker) -
				    random_length);
	(void)std::snprintf(name, NAME_MAX + 1, ".%.*s%s%s", room, base, marker,
			    tail);
	return true;
}

void watch_size_limit()
{
	catch_signal(SIGXFSZ);
}
