// The filter block of a table: one filter per 2 KiB range of data-block
// offsets, each built by a FilterPolicy from the keys of the data blocks that
// start in that range, followed by the offset of every filter.
//
// FilterBlockBuilder is used by one table builder on one thread. It calls, in
// this order, StartBlock / AddKey any number of times, then Finish once.
// FilterBlockReader is immutable and may be used by many threads; it does not
// own the block bytes, which must outlive it. Neither owns the policy.
//
// A damaged filter block can only cost a block read: any inconsistency makes
// the reader answer "may match".

#ifndef ORVANE_TABLE_FILTER_BLOCK_H_
#define ORVANE_TABLE_FILTER_BLOCK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvane/slice.h"

namespace orvane {

class FilterPolicy;

class FilterBlockBuilder {
 public:
  explicit FilterBlockBuilder(const FilterPolicy* policy);
  FilterBlockBuilder(const FilterBlockBuilder&) = delete;
  FilterBlockBuilder& operator=(const FilterBlockBuilder&) = delete;

  // The keys added next belong to a data block starting at block_offset.
  // Offsets never go backwards.
  void StartBlock(uint64_t block_offset);
  void AddKey(const Slice& key);
  // The finished block; valid while the builder lives.
  Slice Finish();

 private:
  void GenerateFilter();

  const FilterPolicy* policy_;
  std::string keys_;              // pending keys, concatenated
  std::vector<size_t> start_;     // start of each pending key in keys_
  std::string result_;            // filters so far, then the whole block
  std::vector<Slice> tmp_keys_;   // scratch for CreateFilter
  std::vector<uint32_t> filter_offsets_;
};

class FilterBlockReader {
 public:
  FilterBlockReader(const FilterPolicy* policy, const Slice& contents);

  // False only if key is certainly not in the data block at block_offset.
  bool KeyMayMatch(uint64_t block_offset, const Slice& key) const;

 private:
  const FilterPolicy* policy_;
  const char* data_;    // start of the block
  const char* offset_;  // start of the offset array
  size_t num_;          // entries in the offset array
  size_t base_lg_;      // log2 of the range of offsets one filter covers
};

}  // namespace orvane

#endif  // ORVANE_TABLE_FILTER_BLOCK_H_
