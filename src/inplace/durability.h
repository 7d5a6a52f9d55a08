#pragma once

// Making a group of new files durable, and their directories: by fsyncs in
// turn, fsyncs at once or a syncfs, as the run measures them (durability.cpp
// says how).

#include "inplace/registry.h"

#include <sys/types.h>

// The first count entries, their new files' bytes, and as many fsyncs as
// any group of the run may hold at once.
struct group {
	int count;
	off_t bytes;
	int capacity;
};

long long monotonic_ns();

// The data of every new file made durable; each new file is closed but where
// its directory is synced through it.
void make_data_durable(const group &g);
// Each directory of the group synced once.
void sync_directories(const group &g);
