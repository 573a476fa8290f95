// Entry layout (stored by the skip list right after the entry's node, which
// holds a pointer to its first byte):
//
//   varint32  internal key length (user key length + 8)
//   bytes     user key
//   fixed64   (sequence << 8) | type
//   varint32  value length
//   bytes     value
//
// The first three fields are exactly LookupKey::memtable_key().

#include "db/memtable.h"

#include <cstring>

#include "util/coding.h"

namespace orvane {

namespace {

// The length-prefixed field at p, which the memtable itself wrote.
Slice GetLengthPrefixed(const char* p) {
  uint32_t len;
  p = GetVarint32Ptr(p, p + 5, &len);  // A varint32 takes at most 5 bytes.
  return Slice(p, len);
}

// Writes the length-prefixed target into *scratch and returns it.
const char* EncodeKey(std::string* scratch, const Slice& target) {
  scratch->clear();
  PutVarint32(scratch, static_cast<uint32_t>(target.size()));
  scratch->append(target.data(), target.size());
  return scratch->data();
}

}  // namespace

MemTable::MemTable(const InternalKeyComparator& comparator)
    : comparator_(comparator), refs_(0), table_(comparator_, &arena_) {}

MemTable::~MemTable() { assert(refs_ == 0); }

size_t MemTable::ApproximateMemoryUsage() { return arena_.MemoryUsage(); }

class MemTableIterator : public Iterator {
 public:
  explicit MemTableIterator(MemTable::Table* table) : iter_(table) {}

  MemTableIterator(const MemTableIterator&) = delete;
  MemTableIterator& operator=(const MemTableIterator&) = delete;

  ~MemTableIterator() override = default;

  bool Valid() const override { return iter_.Valid(); }
  // k is an internal key.
  void Seek(const Slice& k) override { iter_.Seek(EncodeKey(&tmp_, k)); }
  void SeekToFirst() override { iter_.SeekToFirst(); }
  void SeekToLast() override { iter_.SeekToLast(); }
  void Next() override { iter_.Next(); }
  void Prev() override { iter_.Prev(); }
  Slice key() const override { return GetLengthPrefixed(iter_.key()); }
  Slice value() const override {
    Slice key_slice = GetLengthPrefixed(iter_.key());
    return GetLengthPrefixed(key_slice.data() + key_slice.size());
  }

  Status status() const override { return Status::OK(); }

 private:
  MemTable::Table::Iterator iter_;
  std::string tmp_;  // The length-prefixed seek target.
};

Iterator* MemTable::NewIterator() { return new MemTableIterator(&table_); }

void MemTable::Add(SequenceNumber s, ValueType type, const Slice& key,
                   const Slice& value) {
  const size_t key_size = key.size();
  const size_t val_size = value.size();
  const size_t internal_key_size = key_size + 8;
  const size_t encoded_len = VarintLength(internal_key_size) +
                             internal_key_size + VarintLength(val_size) +
                             val_size;
  // The entry goes right after its skip-list node.
  table_.Insert(encoded_len, [&](char* buf) -> const char* {
    char* p = EncodeVarint32(buf, static_cast<uint32_t>(internal_key_size));
    std::memcpy(p, key.data(), key_size);
    p += key_size;
    EncodeFixed64(p, PackSequenceAndType(s, type));
    p += 8;
    p = EncodeVarint32(p, static_cast<uint32_t>(val_size));
    std::memcpy(p, value.data(), val_size);
    assert(p + val_size == buf + encoded_len);
    return buf;
  });
}

bool MemTable::Get(const LookupKey& key, std::string* value, Status* s) {
  Slice memkey = key.memtable_key();
  Table::Iterator iter(&table_);
  iter.Seek(memkey.data());
  if (!iter.Valid()) {
    return false;
  }

  // The first entry at or after the lookup key: the newest entry of that
  // user key with a sequence at or below the lookup's, if the user key
  // matches at all.
  const Slice internal_key = GetLengthPrefixed(iter.key());
  if (comparator_.comparator.user_comparator()->Compare(
          ExtractUserKey(internal_key), key.user_key()) != 0) {
    return false;
  }
  switch (static_cast<ValueType>(ExtractTag(internal_key) & 0xff)) {
    case kTypeValue: {
      if (value != nullptr) {
        Slice v =
            GetLengthPrefixed(internal_key.data() + internal_key.size());
        value->assign(v.data(), v.size());
      }
      return true;
    }
    case kTypeDeletion:
      *s = Status::NotFound(Slice());
      return true;
  }
  return false;
}

}  // namespace orvane
