// The names of the files in a database directory, their classification, and
// the CURRENT pointer to the live manifest.
//
//   NNNNNN.log       write-ahead log          LOCK      directory lock
//   NNNNNN.ovn/.sst  sorted table             CURRENT   live manifest's name
//   MANIFEST-NNNNNN  manifest                 LOG       info log
//   NNNNNN.dbtmp     temporary file           LOG.old   previous info log
//
// NNNNNN is a file number in decimal, zero-padded to at least six digits.
// All numbered files of a database share one counter. Names are joined to
// the directory with '/'. The functions are pure and thread-safe, except
// SetCurrentFile, which writes through the given Env, and FinishDurableFile.

#ifndef ORVANE_DB_FILENAME_H_
#define ORVANE_DB_FILENAME_H_

#include <cstdint>
#include <string>

#include "orvane/slice.h"
#include "orvane/status.h"

namespace orvane {

class Env;
class WritableFile;

enum FileType {
  kLogFile = 0,
  kLockFile = 1,
  kTableFile = 2,
  kDescriptorFile = 3,
  kCurrentFile = 4,
  kTempFile = 5,
  kInfoLogFile = 6  // Either the current one, or an old one.
};

// The numbered builders require number > 0.

// File numbers a database hands out stay below this bound, which no
// database reaches by creating files (it would take 2^62 of them). A file
// or manifest entry with a number at or above it, or with the number 0, is
// not one this database wrote: opening refuses it, so that the counter
// never wraps around to numbers already in use, and repair moves such a
// file aside.
constexpr uint64_t kMaxFileNumber = uint64_t{1} << 62;

// True for the numbers a database hands out to its files: from 1 (0 means
// "none" where a number is optional) up to kMaxFileNumber.
inline bool FileNumberInRange(uint64_t number) {
  return number > 0 && number < kMaxFileNumber;
}

// True for the types whose names hold a number.
inline bool IsNumberedFileType(FileType type) {
  return type == kLogFile || type == kTableFile || type == kDescriptorFile ||
         type == kTempFile;
}

// dbname/NNNNNN.log
std::string LogFileName(const std::string& dbname, uint64_t number);

// dbname/NNNNNN.ovn: every new table file gets this name.
std::string TableFileName(const std::string& dbname, uint64_t number);

// dbname/NNNNNN.sst: the older name of a table file, tried by readers when
// the table cannot be opened under TableFileName.
std::string SSTTableFileName(const std::string& dbname, uint64_t number);

// dbname/MANIFEST-NNNNNN
std::string DescriptorFileName(const std::string& dbname, uint64_t number);

// dbname/CURRENT
std::string CurrentFileName(const std::string& dbname);

// dbname/LOCK
std::string LockFileName(const std::string& dbname);

// dbname/NNNNNN.dbtmp
std::string TempFileName(const std::string& dbname, uint64_t number);

// dbname/LOG
std::string InfoLogFileName(const std::string& dbname);

// dbname/LOG.old
std::string OldInfoLogFileName(const std::string& dbname);

// Classifies a bare file name (no directory part), as GetChildren returns
// it. On success stores its number (0 for unnumbered files) and type and
// returns true; otherwise returns false and leaves both untouched.
bool ParseFileName(const std::string& filename, uint64_t* number,
                   FileType* type);

// Ends a file that must be durable before anything names it: when status
// is OK, syncs and then closes *file. Deletes the file object either way and
// sets *file to null. Returns status, or the first error of the sync or the
// close.
Status FinishDurableFile(Status status, WritableFile** file);

// Makes dbname/CURRENT name the manifest with descriptor_number: writes and
// syncs a temporary file, then renames it over CURRENT, so that CURRENT
// always names either the old or the new manifest. On failure the old
// CURRENT stays and no temporary file is left.
Status SetCurrentFile(Env* env, const std::string& dbname,
                      uint64_t descriptor_number);

}  // namespace orvane

#endif  // ORVANE_DB_FILENAME_H_
