/*
 * Joins the blocks named by an index into one sequence, keeping at most one data iterator open. A
 * seek positions the index, opens the matching block through InitDataBlock, positions inside it,
 * then runs a skip loop past blocks with nothing to offer. Next and Prev step the data iterator
 * and run the same loops, so each move ends either on an entry or with no data iterator.
 */
#include "table/two_level_iterator.h"

#include <cassert>
#include <string>

#include "orvane/options.h"
#include "table/iterator_wrapper.h"

namespace orvane {

namespace {

class TwoLevelIterator : public Iterator {
 public:
  TwoLevelIterator(Iterator* index_iter, BlockFunction block_function,
                   void* arg, const ReadOptions& options)
      : block_function_(block_function),
        arg_(arg),
        options_(options),
        index_iter_(index_iter),
        data_iter_(nullptr) {}

  ~TwoLevelIterator() override {
    // Data iterator before the index iterator.
    data_block_handle_.clear();
    data_iter_.Set(nullptr);
    index_iter_.Set(nullptr);
  }

  // The chosen block may end before the target. With index keys c and z and a first block holding
  // a and b, seeking c opens that block, finds nothing, and the skip loop goes on to the next
  // block's first key.
  void Seek(const Slice& target) override {
    index_iter_.Seek(target);
    InitDataBlock();
    if (data_iter_.iter() != nullptr) data_iter_.Seek(target);
    SkipEmptyDataBlocksForward();
  }

  void SeekToFirst() override {
    index_iter_.SeekToFirst();
    InitDataBlock();
    if (data_iter_.iter() != nullptr) data_iter_.SeekToFirst();
    SkipEmptyDataBlocksForward();
  }

  void SeekToLast() override {
    index_iter_.SeekToLast();
    InitDataBlock();
    if (data_iter_.iter() != nullptr) data_iter_.SeekToLast();
    SkipEmptyDataBlocksBackward();
  }

  void Next() override {
    assert(Valid());
    data_iter_.Next();
    SkipEmptyDataBlocksForward();
  }

  void Prev() override {
    assert(Valid());
    data_iter_.Prev();
    SkipEmptyDataBlocksBackward();
  }

  bool Valid() const override { return data_iter_.Valid(); }

  Slice key() const override {
    assert(Valid());
    return data_iter_.key();
  }

  Slice value() const override {
    assert(Valid());
    return data_iter_.value();
  }

  // Nothing resets status_, so an error from a block left behind is still reported after later
  // seeks.
  Status status() const override {
    if (!index_iter_.status().ok()) {
      return index_iter_.status();
    } else if (data_iter_.iter() != nullptr && !data_iter_.status().ok()) {
      return data_iter_.status();
    } else {
      return status_;
    }
  }

 private:
  void SaveError(const Status& s) {
    if (status_.ok() && !s.ok()) status_ = s;
  }

  void SetDataIterator(Iterator* data_iter) {
    // The outgoing iterator's status must be read before Set replaces it, or its error would be
    // lost.
    if (data_iter_.iter() != nullptr) SaveError(data_iter_.status());
    data_iter_.Set(data_iter);
  }

  void InitDataBlock() {
    if (!index_iter_.Valid()) {
      SetDataIterator(nullptr);
      return;
    }
    Slice handle = index_iter_.value();
    // The null check matters because the saved handle outlives an iterator dropped at the end of
    // the index; equal bytes alone don't prove that the block is open.
    if (data_iter_.iter() != nullptr && handle.compare(data_block_handle_) == 0) {
      // The data iterator already walks this block.
      return;
    }
    Iterator* iter = (*block_function_)(arg_, options_, handle);
    data_block_handle_.assign(handle.data(), handle.size());
    SetDataIterator(iter);
  }

  void SkipEmptyDataBlocksForward() {
    while (data_iter_.iter() == nullptr || !data_iter_.Valid()) {
      if (!index_iter_.Valid()) {
        SetDataIterator(nullptr);
        return;
      }
      index_iter_.Next();
      InitDataBlock();
      if (data_iter_.iter() != nullptr) data_iter_.SeekToFirst();
    }
  }

  void SkipEmptyDataBlocksBackward() {
    while (data_iter_.iter() == nullptr || !data_iter_.Valid()) {
      if (!index_iter_.Valid()) {
        SetDataIterator(nullptr);
        return;
      }
      index_iter_.Prev();
      InitDataBlock();
      if (data_iter_.iter() != nullptr) data_iter_.SeekToLast();
    }
  }

  BlockFunction block_function_;
  void* arg_;
  // A copy, so the caller's options may go away; arg_ is only a pointer and must stay usable while
  // blocks can still be opened.
  const ReadOptions options_;
  Status status_;
  IteratorWrapper index_iter_;
  IteratorWrapper data_iter_;
  std::string data_block_handle_;
};

}  // namespace

Iterator* NewTwoLevelIterator(Iterator* index_iter,
                              BlockFunction block_function, void* arg,
                              const ReadOptions& options) {
  return new TwoLevelIterator(index_iter, block_function, arg, options);
}

}  // namespace orvane
