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
// Returns false with errno set.
bool create_new_file(conversion &c, mode_t mode);

// The copy into c's new file is complete: starts its write-back and keeps
// the conversion pending; c's descriptors now belong to the group. With
// keep_source the source stays when the group is committed.
void hold_conversion(const conversion &c, bool keep_source);
