// BuildTable: writes the entries of an iterator into a new table file.
//
// Used by the memtable flush and by repair, without the database mutex.

#ifndef ORVANE_DB_BUILDER_H_
#define ORVANE_DB_BUILDER_H_

#include <string>

#include "orvane/status.h"

namespace orvane {

struct FileMetaData;
class Env;
class CompressionWorker;
class Iterator;
struct Options;
class TableCache;

// Writes every entry of iter (internal keys in increasing order) into the
// table file numbered meta->file_number, syncs and closes it, and proves it
// readable by opening it through table_cache (where it then stays open).
// On return meta->file_size, smallest and largest describe the file; a size
// of 0 means that no file was kept (empty input or an error). On any error
// the partial file is removed. An error of iter takes precedence. With a
// worker, blocks are compressed on its thread (the file is the same).
Status BuildTable(const std::string& dbname, Env* env, const Options& options,
                  TableCache* table_cache, Iterator* iter, FileMetaData* meta,
                  CompressionWorker* worker = nullptr);

}  // namespace orvane

#endif  // ORVANE_DB_BUILDER_H_
