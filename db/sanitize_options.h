// SanitizeOptions: the options a database actually runs with, derived from
// the caller's.
//
// Sizes are clamped into safe ranges, the comparator and filter policy are
// replaced by the database's internal-key wrappers, and an info log and a
// block cache are created when the caller gave none. The returned record's
// info_log and block_cache belong to the database when they differ from the
// caller's; everything else stays owned as before. Not thread-safe by itself:
// call it once, while constructing the database or repair run.

#ifndef ORVANE_DB_SANITIZE_OPTIONS_H_
#define ORVANE_DB_SANITIZE_OPTIONS_H_

#include <string>

#include "orvane/options.h"

namespace orvane {

class InternalFilterPolicy;
class InternalKeyComparator;

// Never fails: out-of-range sizes are clamped silently, and a directory,
// rename or logger failure only leaves the database without an info log.
Options SanitizeOptions(const std::string& dbname,
                        const InternalKeyComparator* icmp,
                        const InternalFilterPolicy* ipolicy,
                        const Options& src);

}  // namespace orvane

#endif  // ORVANE_DB_SANITIZE_OPTIONS_H_
