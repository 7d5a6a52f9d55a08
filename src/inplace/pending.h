#pragma once

// Between in_place.cpp, which knows what a conversion is, and groups.cpp,
// which owns the run's new files and commits them in groups.

#include <sys/stat.h>
#include <sys/types.h>

struct pool;
struct run_state;

// One operand's conversion: its directory and source, opened once, their
// names, and the new output once created.
struct conversion {
	int directory;
	// Opened as a path alone: it has no read permission, so it cannot be
	// synced itself.
	bool directory_unreadable;
	dev_t directory_device;
	ino_t directory_inode;
	int source;
	struct stat read;
	const char *source_name;
	const char *source_base;
	const char *output_name;
	const char *output_base;
	int output;
};

inline bool same_directory(const conversion &a, const conversion &b)
{
	return a.directory_device == b.directory_device &&
	       a.directory_inode == b.directory_inode;
}

// Before anything of an operand is opened: starts watching the signals that
// end a run and, once a conversion is pending, counts the descriptors that
// bound the size of a group, committing it first if the next would not fit.
void start_conversion(run_state &run);

// Before the operand's source is opened: commits the pending conversions
// if one of them has its source or output name in the same directory.
void make_way_for_names(const conversion &c, run_state &run);

// Once the source is open: commits the pending conversions if it is the
// source of one of them.
void make_way_for_file(const conversion &c, run_state &run);

// Before c's new file is created: commits the pending conversions first
// when its file system may not have room for c's output and what those under
// way have still to write, and holds one of their sources, whose space comes
// back only at their commit. The end state is the same either way; a nearly
// full disk then holds what one conversion after another would have held.
void make_way_for_data(const conversion &c, run_state &run);
// Whether committing the pending conversions would free room on the file
// system of descriptor fd: one of their sources lies there. Decompressed,
// an output's size is known only once decoded: one whose write still
// fails for room is decoded again after that commit (arm_room_retry).
bool commit_frees_room(int fd);
// Creates c's new file beside its output name with the given bits (c.output),
// removed at exit and at every ending signal until it is renamed into place.
// The conversion is then under way, with its own copy of c. Returns false
// with errno set.
bool create_new_file(conversion &c, mode_t mode);

// The copy of the oldest conversion under way is complete: starts its
// write-back and keeps the conversion pending; its descriptors now belong to
// the group. With keep_source the source stays when the group is committed.
void hold_conversion(bool keep_source, run_state &run);

// Several conversions under way at once, in operand order (in_place.cpp):
// finish_under_way completes and holds every one whose copy was handed
// over to the run's pools. It runs before a failure is reported, before a
// commit that an operand's conflict asks for, and at the end of the
// operands, so that each sees what it would have seen alone.
// room_under_way says whether the descriptors and the group leave room for
// one more.
void finish_under_way(run_state &run);
// The workers that take a commit's closing of descriptors, null for none.
pool *commit_workers(run_state &run);
// The run's failure hook in place: those under way before the failing one
// are finished, it and those after it rolled back, and the group committed.
void commit_before_failure(run_state &run);
int conversions_under_way();
bool room_under_way();
