#pragma once

// Between in_place.cpp, which knows what a conversion is, and pending.cpp,
// which owns the run's new files and commits them in groups.

#include <sys/stat.h>
#include <sys/types.h>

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
void start_conversion();

// Before the operand's source is opened: commits the pending conversions
// if one of them has its source or output name in the same directory.
void make_way_for_names(const conversion &c);

// Once the source is open: commits the pending conversions if it is the
// source of one of them.
void make_way_for_file(const conversion &c);

// Creates c's new file beside its output name with the given bits (c.output),
// removed at exit and at every ending signal until it is renamed into place.
// The conversion is then under way, with its own copy of c. Returns false
// with errno set.
bool create_new_file(conversion &c, mode_t mode);

// The copy of the oldest conversion under way is complete: starts its
// write-back and keeps the conversion pending; its descriptors now belong to
// the group. With keep_source the source stays when the group is committed.
void hold_conversion(bool keep_source);

// Several conversions under way at once, in operand order: finish, set by
// the caller that leaves them so, completes and holds every one whose copy
// was handed over. It runs before a failure is reported, before a commit
// that an operand's conflict asks for, and at the end of the operands, so
// that each sees what it would have seen alone. room_under_way says whether
// the descriptors and the group leave room for one more.
void on_under_way(void (*finish)());
// Other threads for a commit's closing of descriptors, where the caller has
// them: begin(task), then add() hands over task(k) for the next k from 0,
// and end() returns once all are done.
struct task_runner {
	void (*begin)(void (*task)(int));
	void (*add)();
	void (*end)();
};
void on_spread(const task_runner &runner);
int conversions_under_way();
bool room_under_way();
