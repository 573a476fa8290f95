#include "db/sanitize_options.h"

#include "db/dbformat.h"
#include "db/filename.h"
#include "orvane/cache.h"
#include "orvane/env.h"

namespace orvane {

namespace {

// Above the maximum the value becomes the maximum; otherwise, below the
// minimum it becomes the minimum.
template <class T, class V>
void ClipToRange(T* value, V minimum, V maximum) {
  if (static_cast<V>(*value) > maximum) *value = maximum;
  if (static_cast<V>(*value) < minimum) *value = minimum;
}

constexpr size_t kDefaultBlockCacheSize = 8 << 20;

}  // namespace

Options SanitizeOptions(const std::string& dbname,
                        const InternalKeyComparator* icmp,
                        const InternalFilterPolicy* ipolicy,
                        const Options& src) {
  Options result = src;
  result.comparator = icmp;
  result.filter_policy = (src.filter_policy != nullptr) ? ipolicy : nullptr;
  // 64 tables plus the 10 files kept for other uses.
  ClipToRange(&result.open_file_limit, 64 + 10, 50000);
  ClipToRange(&result.memtable_budget, uint64_t{64} << 10, uint64_t{1} << 30);
  ClipToRange(&result.table_file_size_target, uint64_t{1} << 20,
              uint64_t{1} << 30);
  ClipToRange(&result.block_size, uint64_t{1} << 10, uint64_t{4} << 20);
  // Intervals below 1 are not meaningful; the block builder requires >= 1.
  // An interval of 1 lays out blocks as the block builder would for them.
  if (result.block_restart_interval < 1) result.block_restart_interval = 1;

  if (result.info_log == nullptr) {
    // The directory may already exist, and there may be no old log to move
    // aside: both results are ignored.
    src.env->CreateDir(dbname);
    src.env->RenameFile(InfoLogFileName(dbname), OldInfoLogFileName(dbname));
    Status s = src.env->NewLogger(InfoLogFileName(dbname), &result.info_log);
    if (!s.ok()) {
      result.info_log = nullptr;  // the database logs nothing
    }
  }
  if (result.block_cache == nullptr) {
    try {
      result.block_cache = NewLRUCache(kDefaultBlockCacheSize);
    } catch (...) {
      // Out of memory: the info log made above is not handed out.
      if (result.info_log != src.info_log) delete result.info_log;
      throw;
    }
  }
  return result;
}

}  // namespace orvane
