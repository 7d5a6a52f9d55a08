#pragma once

#include <cstdio>

#include <zlib.h>

// Stream copy. Each copy takes over both streams, closes both, and returns only
// when everything was read, written and closed without error; on any failure it
// reports and ends the process. The library's messages about a stream opened on
// a descriptor name the file as given (nullptr: the library's own "<fd:N>").
void copy_compress(std::FILE *input, gzFile output, const char *output_name);
void copy_decompress(gzFile input, std::FILE *output, const char *input_name);

// In-place conversion: name into name.gz, and name.gz (or name) into name. The
// result is written to a new file beside the output name and renamed over it
// once complete and on disk; the source is removed only after that.
void compress_in_place(const char *name, const char *mode);
void decompress_in_place(const char *name);
