#include "common/common.h"
#include "common/messages.h"
#include "inplace/inplace.h"
#include "inplace/pending.h"
#include "pools/pools.h"
#include "stream/stream.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// What a conversion in place is: its names, its checks and the copy. It acts
// through descriptors only: the directory of the operand is opened once and
// every name is looked up in it; the source is opened once, never through a
// symbolic link as its last component, and learnt from its descriptor; the
// result goes to a new file of the tool's own in that directory (groups.cpp
// owns it from its creation to its rename over the output name). Whatever
// stood at that name is replaced, never written through, and until the
// rename nothing the user can see has changed.

namespace {

constexpr std::size_t name_size = 1024;
constexpr char suffix[] = ".gz";
constexpr std::size_t suffix_length = sizeof suffix - 1;

void refuse_long_name(const char *name)
{
	if (std::strlen(name) + suffix_length >= name_size)
		fatal(filename_too_long);
}

bool umask_known = false;
mode_t umask_found = 0;

// The bits the output ends with: never more than the source grants, nor more
// than the umask allows.
mode_t output_mode(const struct stat &source)
{
	// Asked once: only this process could change it, and it does not.
	if (!umask_known) {
		umask_found = umask(0);
		umask(umask_found);
		umask_known = true;
	}
	return 0666 & ~umask_found & source.st_mode;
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
		fatal_about_errno(output_name);
	if (group_carried && (mode & 070) != 0 && fchmod(fd, mode) != 0)
		fatal_about_errno(output_name);
}

// The directory that holds the operand, opened once. One with write and
// search permission but no read permission is opened as a path alone: every
// name is still looked up in it, and groups.cpp syncs it another way.
int open_directory(const char *directory, bool &unreadable)
{
	int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	unreadable = false;
	if (fd >= 0 || errno != EACCES)
		return fd;
	unreadable = true;
	return open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The working directory, opened once: no other name can lead elsewhere,
// since this process never changes it, so each operand without a slash gets
// a copy of that descriptor.
struct working_directory {
	int fd;
	bool unreadable;
	struct stat found;
};
working_directory here = {-1, false, {}};

// The operand's directory, opened once for it, and what it is. Returns -1
// with errno set.
int open_directory_of(const char *name, bool &unreadable,
		      struct stat &directory)
{
	const char *slash = std::strrchr(name, '/');
	if (slash == nullptr && here.fd >= 0) {
		unreadable = here.unreadable;
		directory = here.found;
		return fcntl(here.fd, F_DUPFD_CLOEXEC, 0);
	}
	char path[name_size] = ".";
	if (slash != nullptr) {
		auto length = static_cast<std::size_t>(slash - name) + 1;
		std::memcpy(path, name, length);
		path[length] = '\0';
	}
	int fd = open_directory(path, unreadable);
	if (fd >= 0 && fstat(fd, &directory) != 0) {
		(void)close(fd);
		return -1;
	}
	if (slash != nullptr || fd < 0)
		return fd;
	here = {fd, unreadable, directory};
	return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// The last component of a name; "." for a name that ends in a slash.
const char *base_name(const char *name)
{
	const char *slash = std::strrchr(name, '/');
	const char *base = slash != nullptr ? slash + 1 : name;
	return *base != '\0' ? base : ".";
}

// Opens the source without blocking on a FIFO and without following a
// symbolic link at its name, and learns what it is from that descriptor.
// Returns -1 with errno set.
int open_source(int directory, const char *base, struct stat &source,
		const char *name)
{
	int fd = openat(directory, base,
			O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW |
				O_CLOEXEC);
	// What a socket, or a device without its driver, gives.
	if (fd < 0 && errno == ENXIO)
		fatal_about(name, not_regular);
	// Its target may be a file the caller cannot read, and the result
	// would be readable in the link's directory.
	if (fd < 0 && errno == ELOOP)
		fatal_about(name, symbolic_link);
	if (fd < 0)
		return -1;
	// On failure the caller ends the process, which closes fd.
	if (fstat(fd, &source) != 0)
		// cppcheck-suppress resourceLeak
		return -1;
	// Of the flags it was opened with, only O_NONBLOCK is one that
	// F_SETFL changes.
	if (S_ISREG(source.st_mode))
		(void)fcntl(fd, F_SETFL, 0);
	return fd;
}

// Refused before any work: a directory at the output name, an output name
// that leads back to the source (the result would take the place of its own
// input), or a name the directory cannot hold. Anything else there is
// replaced. Returns false with errno set; the same file ends the run here.
bool output_name_usable(const conversion &c)
{
	struct stat found = {};
	const char *base = c.output_base;
	if (fstatat(c.directory, base, &found, AT_SYMLINK_NOFOLLOW) != 0)
		return errno == ENOENT;
	if (S_ISDIR(found.st_mode)) {
		errno = EISDIR;
		return false;
	}
	if (fstatat(c.directory, base, &found, 0) == 0 &&
	    found.st_dev == c.read.st_dev && found.st_ino == c.read.st_ino)
		fatal_same_file(c.output_name, c.source_name);
	return true;
}

// A conversion handed over to a pool needs no copies of its descriptors, but
// the single stream's copy of the output is asked for and given back all the
// same (and the caller holds a copy of the source meanwhile): short of
// descriptors, the run fails where and as the single stream fails.
bool copy_free(int fd)
{
	int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
	if (copy < 0)
		return false;
	(void)close(copy);
	return true;
}

// A member or a decoding handed over to a pool is complete, at its turn.
void hold_compressed(void *run)
{
	hold_conversion(false, *static_cast<run_state *>(run));
}

// Bytes after the last member may hide data: the source stays.
void hold_decoded(void *run, bool clean)
{
	hold_conversion(!clean, *static_cast<run_state *>(run));
}

// Opens the directory of the operand name and, in it, the source, once no
// pending conversion can be seen through either. On failure source is -1
// with errno set, and the caller reports that in its own words.
conversion open_conversion(const char *name, const char *source_name,
			   const char *output_name, run_state &run)
{
	start_conversion(run);
	if (run.overlapping)
		while (conversions_under_way() > 0 && !room_under_way() &&
		       unfinished_members(run.compressing) > 0)
			finish_members(run.compressing,
				       unfinished_members(run.compressing) - 1);
	while (conversions_under_way() > 0 && !room_under_way() &&
	       finish_one_decoding(run.decoding_many)) {
	}
	conversion c = {};
	c.source_name = source_name;
	c.source_base = base_name(source_name);
	c.output_name = output_name;
	c.output_base = base_name(output_name);
	c.source = -1;
	struct stat directory = {};
	c.directory =
		open_directory_of(name, c.directory_unreadable, directory);
	if (c.directory < 0)
		return c;
	c.directory_device = directory.st_dev;
	c.directory_inode = directory.st_ino;
	make_way_for_names(c, run);
	c.source = open_source(c.directory, c.source_base, c.read, source_name);
	if (c.source >= 0)
		make_way_for_file(c, run);
	return c;
}

// Creates the new output with the permission bits, owner and group it ends
// with, or returns false with errno set; the caller reports that in its own
// words.
bool create_output(conversion &c)
{
	mode_t final_mode = output_mode(c.read);
	if (!create_new_file(c, final_mode & ~mode_t{070}))
		return false;
	carry_owner(c.output, c.read, final_mode, c.output_name);
	return true;
}

// The run's failure hook (arm_failure).
void run_failed(void *context)
{
	auto &run = *static_cast<run_state *>(context);
	if (run.to_stdout)
		finish_under_way(run);
	else
		commit_before_failure(run);
}

// The run's commit when a decoding runs out of room (arm_room_retry).
void commit_for_room(void *run)
{
	commit_in_place(*static_cast<run_state *>(run));
}

// Decodes input, a copy of c's source, into c's new file.
bool decompress_into(int input, const conversion &c, run_state &run,
		     const char *name, const char *input_name)
{
	int output = dup(c.output);
	std::FILE *stream = output < 0 ? nullptr : fdopen(output, "wb");
	if (stream == nullptr)
		fatal_errno(name);
	return decompress_with(run.decoding, input, stream, input_name);
}

} // namespace

bool compress_in_place(const char *name, const char *mode, run_state &run)
{
	refuse_long_name(name);
	char output_name[name_size];
	// Cannot truncate: the length was checked above.
	(void)std::snprintf(output_name, sizeof output_name, "%s%s", name,
			    suffix);
	conversion c = open_conversion(name, name, output_name, run);
	if (c.source < 0)
		fatal_errno(name);
	if (S_ISDIR(c.read.st_mode)) {
		// As reading it would have said.
		errno = EISDIR;
		fatal_errno("fread");
	}
	if (!S_ISREG(c.read.st_mode))
		fatal_about(name, not_regular);
	if (!output_name_usable(c))
		fatal_cant_gzopen(output_name);

	make_way_for_data(c, run);
	compress_pool &pool = run.compressing;
	// Read from the source's own descriptor, which nothing else reads.
	if (run.overlapping) {
		int held = fcntl(c.source, F_DUPFD_CLOEXEC, 0);
		if (held < 0)
			fatal_errno(name);
		bool made = create_output(c) && copy_free(c.output);
		(void)close(held);
		if (!made)
			fatal_cant_gzopen(output_name);
		start_member(c.source, c.output, output_name, hold_compressed,
			     &run, pool);
		return true;
	}
	int copy = dup(c.source);
	std::FILE *input = copy < 0 ? nullptr : fdopen(copy, "rb");
	if (input == nullptr)
		fatal_errno(name);
	if (!create_output(c))
		fatal_cant_gzopen(output_name);
	if (on_threads(pool)) {
		int output = dup(c.output);
		if (output < 0)
			fatal_cant_gzopen(output_name);
		copy_compress_parallel(input, output, output_name, pool);
	} else {
		gzFile stream = gzdopen(dup(c.output), mode);
		if (stream == nullptr)
			fatal_cant_gzopen(output_name);
		copy_compress(input, stream, output_name);
	}
	hold_conversion(false, run);
	return true;
}

bool decompress_in_place(const char *name, run_state &run)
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
	conversion c = open_conversion(name, input_name, output_name, run);
	if (c.source < 0)
		fatal_cant_gzopen(input_name);
	if (S_ISDIR(c.read.st_mode))
		fatal_about(input_name, std::strerror(EISDIR));
	if (!S_ISREG(c.read.st_mode))
		fatal_about(input_name, not_regular);
	if (!output_name_usable(c))
		fatal_errno(name);

	make_way_for_data(c, run);
	if (decoding_later(run.decoding_many,
			   static_cast<std::uint64_t>(c.read.st_size), false)) {
		int held = fcntl(c.source, F_DUPFD_CLOEXEC, 0);
		if (held < 0)
			fatal_cant_gzopen(input_name);
		bool made = create_output(c) && copy_free(c.output);
		int error = errno;
		(void)close(held);
		errno = error;
		if (!made)
			fatal_errno(name);
		decode_later(run.decoding_many, c.source, c.output, input_name,
			     name, hold_decoded, &run);
		return true;
	}
	// At its turn: those handed over before it come first.
	finish_decoding(run.decoding_many);
	int input = dup(c.source);
	if (input < 0)
		fatal_cant_gzopen(input_name);
	if (!create_output(c))
		fatal_errno(name);
	bool retry = arm_room_retry(c.output);
	bool clean = decompress_into(input, c, run, name, input_name);
	if (retry && room_retry_ended()) {
		if (ftruncate(c.output, 0) != 0 ||
		    lseek(c.output, 0, SEEK_SET) != 0 ||
		    lseek(c.source, 0, SEEK_SET) != 0)
			fatal_about_errno(name);
		input = dup(c.source);
		if (input < 0)
			fatal_cant_gzopen(input_name);
		clean = decompress_into(input, c, run, name, input_name);
	}
	// Bytes after the last member may hide data: the source stays.
	hold_conversion(!clean, run);
	if (!clean)
		report_trailing_garbage(input_name, "; not removed");
	return clean;
}

void finish_under_way(run_state &run)
{
	if (run.decompressing)
		finish_decoding(run.decoding_many);
	else if (run.overlapping)
		finish_started_members(run.compressing);
}

pool *commit_workers(run_state &run)
{
	return run.decompressing ? commit_workers(run.decoding_many)
				 : commit_workers(run.compressing);
}

void arm_failure(run_state &run)
{
	on_failure(run_failed, &run);
	if (!run.to_stdout)
		on_short_of_room(commit_frees_room, commit_for_room, &run);
}
