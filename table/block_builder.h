// BlockBuilder: encodes the entries of one table block.
//
// Keys are stored as the suffix that differs from the previous key; every
// block_restart_interval entries a key is stored whole (a restart point) so
// that readers can binary-search the block. The builder keeps a pointer to
// the caller's Options, which must outlive it, and reads the restart
// interval and comparator from it at every Add. Not thread-safe.

#ifndef ORVANE_TABLE_BLOCK_BUILDER_H_
#define ORVANE_TABLE_BLOCK_BUILDER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvane/slice.h"

namespace orvane {

struct Options;

class BlockBuilder {
 public:
  explicit BlockBuilder(const Options* options);

  BlockBuilder(const BlockBuilder&) = delete;
  BlockBuilder& operator=(const BlockBuilder&) = delete;

  // Starts a new, empty block.
  void Reset();

  // Appends an entry. key must sort after every key added since Reset, and
  // Finish must not have been called.
  void Add(const Slice& key, const Slice& value);

  // Appends the restart array; the result is valid until Reset or the
  // builder's destruction.
  Slice Finish();

  // Size of the block Finish would produce now.
  size_t CurrentSizeEstimate() const;

  // No entry has been added since Reset.
  bool empty() const { return buffer_.empty(); }

 private:
  const Options* options_;
  std::string buffer_;
  std::vector<uint32_t> restarts_;
  int counter_;
  bool finished_;
  std::string last_key_;
};

}  // namespace orvane

#endif  // ORVANE_TABLE_BLOCK_BUILDER_H_
