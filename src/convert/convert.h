#pragma once

#include <cstdio>

#include <zlib.h>

// Stream copy. Each copy takes over both streams, closes both, and returns only
// when everything was read, written and closed without error; on any failure it
// reports and ends the process.
void copy_compress(std::FILE *input, gzFile output);
void copy_decompress(gzFile input, std::FILE *output);

// In-place conversion: name into name.gz, and name.gz (or name) into name. The
// source is removed only after its copy returned.
void compress_in_place(const char *name, const char *mode);
void decompress_in_place(const char *name);
