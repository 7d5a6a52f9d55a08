#include "common/common.h"
#include "convert/convert.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

// A conversion in place acts through descriptors only: the directory of the
// operand is opened once and every name is looked up in it; the source is
// opened once and learnt from its descriptor; the result goes to a new file of
// the tool's own in that directory, is synced, and is renamed over the output
// name. Whatever stood at that name is replaced, never written through, and
// until the rename nothing the user can see has changed.

namespace {

constexpr std::size_t name_size = 1024;
constexpr char suffix[] = ".gz";
constexpr std::size_t suffix_length = sizeof suffix - 1;

void refuse_long_name(const char *name)
{
	if (std::strlen(name) + suffix_length >= name_size) {
		(void)std::fprintf(stderr, "%s: filename too long\n",
				   program_name);
		std::exit(1);
	}
}

[[noreturn]] void cant_gzopen(const char *name)
{
	(void)std::fprintf(stderr, "%s: can't gzopen %s\n", program_name, name);
	std::exit(1);
}

// Worded as the library words its messages about a file.
[[noreturn]] void file_failed(const char *name, const char *what)
{
	char message[name_size + 128];
	(void)std::snprintf(message, sizeof message, "%s: %s", name, what);
	fatal(message);
}

[[noreturn]] void file_failed(const char *name)
{
	file_failed(name, std::strerror(errno));
}

// The new file of the conversion under way. It is removed at exit and on the
// signals that end a run, so that a partial result never stays behind under
// any name; global because a signal handler has to reach it.
struct pending_file {
	int directory;
	char name[NAME_MAX + 1];
};
pending_file pending;
volatile std::sig_atomic_t pending_active = 0;

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP};

void remove_pending()
{
	if (pending_active != 0) {
		pending_active = 0;
		(void)unlinkat(pending.directory, pending.name, 0);
	}
}

// Installed with SA_RESETHAND and SA_NODEFER, so the raise ends the process
// by the same signal, as if the tool had never caught it.
extern "C" void end_by_signal(int number)
{
	remove_pending();
	(void)raise(number);
}

void watch_ending_signals()
{
	static bool watching = false;
	if (watching)
		return;
	watching = true;
	(void)std::atexit(remove_pending);
	for (int number : ending_signals) {
		struct sigaction action = {};
		// A run started under nohup keeps ignoring the hangup.
		if (sigaction(number, nullptr, &action) != 0 ||
		    action.sa_handler == SIG_IGN)
			continue;
		action = {};
		action.sa_handler = end_by_signal;
		action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
		sigemptyset(&action.sa_mask);
		(void)sigaction(number, &action, nullptr);
	}
}

// Holds the ending signals back while a file and its record in pending come
// or go together.
struct signals_held {
	signals_held() : previous()
	{
		sigset_t set;
		sigemptyset(&set);
		for (int number : ending_signals)
			sigaddset(&set, number);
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
// behind, and it fits NAME_MAX whatever the length of base.
bool private_name(char (&name)[NAME_MAX + 1], const char *base,
		  const char *marker)
{
	constexpr std::size_t random_length = 6;
	constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz234567";
	unsigned char bytes[random_length];
	if (getrandom(bytes, sizeof bytes, 0) !=
	    static_cast<ssize_t>(sizeof bytes))
		return false;
	char tail[random_length + 1];
	for (std::size_t i = 0; i < random_length; i++)
		tail[i] = letters[bytes[i] % (sizeof letters - 1)];
	tail[random_length] = '\0';
	int room = static_cast<int>(NAME_MAX - 1 - std::strlen(marker) -
				    random_length);
	(void)std::snprintf(name, sizeof name, ".%.*s%s%s", room, base, marker,
			    tail);
	return true;
}

// Creates the new file, or returns -1 with errno set.
int create_pending(int directory, const char *output_base, mode_t mode)
{
	watch_ending_signals();
	signals_held held;
	for (int attempt = 0; attempt < 100; attempt++) {
		if (!private_name(pending.name, output_base, ".gzc-tmp-"))
			return -1;
		int fd = openat(directory, pending.name,
				O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW |
					O_CLOEXEC,
				mode);
		if (fd >= 0) {
			pending.directory = directory;
			pending_active = 1;
			return fd;
		}
		if (errno != EEXIST)
			return -1;
	}
	return -1;
}

// Puts the finished file in place: its data on disk first, then the rename,
// then the directory that holds the new name.
void commit_pending(int fd, const char *output_base, const char *output_name)
{
	if (fsync(fd) != 0 || close(fd) != 0)
		file_failed(output_name);
	{
		signals_held held;
		if (renameat(pending.directory, pending.name, pending.directory,
			     output_base) != 0)
			file_failed(output_name);
		pending_active = 0;
	}
	if (fsync(pending.directory) != 0)
		file_failed(output_name);
}

// The bits the output ends with: never more than the source grants, nor more
// than the umask allows.
mode_t output_mode(const struct stat &source)
{
	mode_t mask = umask(0);
	umask(mask);
	return 0666 & ~mask & source.st_mode;
}

// Gives the new, still empty file the source's owner and group where the
// system allows it. The file was created without group bits: they are added
// only once the group is the source's, so no other group ever sees the data.
void carry_owner(int fd, const struct stat &source, mode_t mode,
		 const char *output_name)
{
	bool group_carried = fchown(fd, source.st_uid, source.st_gid) == 0;
	if (!group_carried && errno == EPERM)
		group_carried =
			fchown(fd, static_cast<uid_t>(-1), source.st_gid) == 0;
	if (!group_carried && errno != EPERM)
		file_failed(output_name);
	if (group_carried && (mode & 070) != 0 && fchmod(fd, mode) != 0)
		file_failed(output_name);
}

// The directory that holds the operand, opened once.
int open_directory(const char *name)
{
	const char *slash = std::strrchr(name, '/');
	if (slash == nullptr)
		return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	char directory[name_size];
	auto length = static_cast<std::size_t>(slash - name) + 1;
	std::memcpy(directory, name, length);
	directory[length] = '\0';
	return open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The last component of a name; "." for a name that ends in a slash.
const char *base_name(const char *name)
{
	const char *slash = std::strrchr(name, '/');
	const char *base = slash != nullptr ? slash + 1 : name;
	return *base != '\0' ? base : ".";
}

[[noreturn]] void not_regular(const char *name)
{
	file_failed(name, "not a regular file");
}

// Opens the source without blocking on a FIFO, and learns what it is from
// that descriptor. Returns -1 with errno set.
int open_source(int directory, const char *base, struct stat &source,
		const char *name)
{
	int fd = openat(directory, base,
			O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	// What a socket, or a device without its driver, gives.
	if (fd < 0 && errno == ENXIO)
		not_regular(name);
	if (fd < 0)
		return -1;
	// On failure the caller ends the process, which closes fd.
	if (fstat(fd, &source) != 0)
		// cppcheck-suppress resourceLeak
		return -1;
	if (S_ISREG(source.st_mode))
		(void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
	return fd;
}

// Refused before any work: a directory at the output name, an output name
// that leads back to the source (the result would take the place of its own
// input), or a name the directory cannot hold. Anything else there is
// replaced. Returns false with errno set, or with errno 0 for the same file.
bool output_name_usable(int directory, const char *base,
			const struct stat &source)
{
	struct stat found = {};
	if (fstatat(directory, base, &found, AT_SYMLINK_NOFOLLOW) != 0)
		return errno == ENOENT;
	if (S_ISDIR(found.st_mode)) {
		errno = EISDIR;
		return false;
	}
	errno = 0;
	return fstatat(directory, base, &found, 0) != 0 ||
	       found.st_dev != source.st_dev || found.st_ino != source.st_ino;
}

// An output name that cannot be used: the same file as the input, or the
// caller's own words for the error.
void refuse_same_file(const char *output_name, const char *input_name)
{
	if (errno != 0)
		return;
	char message[2 * name_size + 32];
	(void)std::snprintf(message, sizeof message,
			    "%s is the same file as %s", output_name,
			    input_name);
	fatal(message);
}

[[noreturn]] void kept_changed(const char *name)
{
	file_failed(name, "changed while being read; not removed");
}

// Data appended or rewritten while the source was read is in the source
// alone, so it stays.
void keep_if_changed(int fd, const struct stat &before, const char *name)
{
	struct stat after = {};
	if (fstat(fd, &after) != 0 || after.st_size != before.st_size ||
	    after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
	    after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
		kept_changed(name);
}

// Gives a file moved aside its name back, unless the name was taken again
// meanwhile; where the file system cannot say, it is given back regardless.
void put_back(int directory, const char *aside, const char *base)
{
	if (renameat2(directory, aside, directory, base, RENAME_NOREPLACE) !=
		    0 &&
	    errno == EINVAL)
		(void)renameat(directory, aside, directory, base);
}

// Removes the source name only if it still leads to the file that was read.
// It is first moved to a name of the tool's own, so that what is checked is
// what is removed, however the names around it change meanwhile. A failed
// removal leaves the source and is not reported.
void remove_source(int directory, const char *base, const char *name,
		   const struct stat &source)
{
	char aside[NAME_MAX + 1];
	if (!private_name(aside, base, ".gzc-rm-") ||
	    renameat(directory, base, directory, aside) != 0)
		return;
	struct stat found = {};
	bool same = fstatat(directory, aside, &found, 0) == 0 &&
		    found.st_dev == source.st_dev &&
		    found.st_ino == source.st_ino;
	if (same && unlinkat(directory, aside, 0) == 0)
		return;
	put_back(directory, aside, base);
	// Another file took the name while this one was read.
	if (!same)
		kept_changed(name);
}

// What both directions share once the names are known: the operand's
// directory, the source read through one descriptor, and the new output.
struct conversion {
	int directory;
	int source;
	struct stat read;
	const char *source_name;
	const char *source_base;
	const char *output_name;
	const char *output_base;
	int output;
};

// Opens the directory of the operand name and, in it, the source. On failure
// source is -1 with errno set, and the caller reports that in its own words.
conversion open_conversion(const char *name, const char *source_name,
			   const char *output_name)
{
	conversion c = {};
	c.source_name = source_name;
	c.source_base = base_name(source_name);
	c.output_name = output_name;
	c.output_base = base_name(output_name);
	c.directory = open_directory(name);
	c.source = c.directory < 0 ? -1
				   : open_source(c.directory, c.source_base,
						 c.read, source_name);
	return c;
}

// Creates the new output with the permission bits, owner and group it ends
// with, or returns false with errno set; the caller reports that in its own
// words.
bool create_output(conversion &c)
{
	mode_t final_mode = output_mode(c.read);
	c.output = create_pending(c.directory, c.output_base,
				  final_mode & ~mode_t{070});
	if (c.output < 0)
		return false;
	carry_owner(c.output, c.read, final_mode, c.output_name);
	return true;
}

// Once the copy is complete: the output into place, then the source away
// unless it is to be kept.
void finish(const conversion &c, bool remove)
{
	commit_pending(c.output, c.output_base, c.output_name);
	if (remove) {
		keep_if_changed(c.source, c.read, c.source_name);
		remove_source(c.directory, c.source_base, c.source_name,
			      c.read);
	}
	close(c.source);
	close(c.directory);
}

} // namespace

bool compress_in_place(const char *name, const char *mode, compress_pool &pool)
{
	refuse_long_name(name);
	char output_name[name_size];
	// Cannot truncate: the length was checked above.
	(void)std::snprintf(output_name, sizeof output_name, "%s%s", name,
			    suffix);
	conversion c = open_conversion(name, name, output_name);
	if (c.source < 0) {
		std::perror(name);
		std::exit(1);
	}
	if (S_ISDIR(c.read.st_mode)) {
		// As reading it would have said.
		errno = EISDIR;
		std::perror("fread");
		std::exit(1);
	}
	if (!S_ISREG(c.read.st_mode))
		not_regular(name);
	if (!output_name_usable(c.directory, c.output_base, c.read)) {
		refuse_same_file(output_name, name);
		cant_gzopen(output_name);
	}

	int copy = dup(c.source);
	std::FILE *input = copy < 0 ? nullptr : fdopen(copy, "rb");
	if (input == nullptr) {
		std::perror(name);
		std::exit(1);
	}
	if (!create_output(c))
		cant_gzopen(output_name);
	if (pool.engine != nullptr) {
		int output = dup(c.output);
		if (output < 0)
			cant_gzopen(output_name);
		copy_compress_parallel(input, output, output_name, pool);
	} else {
		gzFile stream = gzdopen(dup(c.output), mode);
		if (stream == nullptr)
			cant_gzopen(output_name);
		copy_compress(input, stream, output_name);
	}
	finish(c, true);
	return true;
}

bool decompress_in_place(const char *name)
{
	refuse_long_name(name);
	std::size_t length = std::strlen(name);
	char copy[name_size];
	std::memcpy(copy, name, length + 1);

	const char *input_name = name;
	const char *output_name = copy;
	if (length > suffix_length &&
	    std::strcmp(name + length - suffix_length, suffix) == 0) {
		// Read through output_name, which points into copy.
		// cppcheck-suppress unreadVariable
		copy[length - suffix_length] = '\0';
	} else {
		std::memcpy(copy + length, suffix, sizeof suffix);
		input_name = copy;
		output_name = name;
	}
	conversion c = open_conversion(name, input_name, output_name);
	if (c.source < 0)
		cant_gzopen(input_name);
	if (S_ISDIR(c.read.st_mode))
		file_failed(input_name, std::strerror(EISDIR));
	if (!S_ISREG(c.read.st_mode))
		not_regular(input_name);
	if (!output_name_usable(c.directory, c.output_base, c.read)) {
		refuse_same_file(output_name, input_name);
		std::perror(name);
		std::exit(1);
	}

	int input = dup(c.source);
	if (input < 0)
		cant_gzopen(input_name);
	int output = -1;
	if (create_output(c))
		output = dup(c.output);
	std::FILE *stream = output < 0 ? nullptr : fdopen(output, "wb");
	if (stream == nullptr) {
		std::perror(name);
		std::exit(1);
	}
	// Bytes after the last member may hide data: the source stays.
	bool clean = copy_decompress(input, stream, input_name);
	finish(c, clean);
	if (!clean)
		report_trailing_garbage(input_name, "; not removed");
	return clean;
}
