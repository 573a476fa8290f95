// The record framing shared by write-ahead logs and manifests.
//
// A file is a sequence of kBlockSize-byte blocks (the last may be partial).
// A block holds physical records, none of which straddles a block boundary:
//
//   checksum: fixed32   masked CRC-32C of the type byte and the payload
//   length:   fixed16   payload length, little-endian
//   type:     uint8     RecordType
//   payload:  length bytes
//
// When fewer than kHeaderSize bytes are left in a block they are zero-filled
// and the next record starts in the next block. A logical record is one FULL
// record, or a FIRST, any number of MIDDLE and a LAST record.

#ifndef ORVANE_DB_LOG_FORMAT_H_
#define ORVANE_DB_LOG_FORMAT_H_

namespace orvane {
namespace log {

enum RecordType {
  // Reserved for preallocated, zero-filled space.
  kZeroType = 0,

  kFullType = 1,

  // Fragments of a logical record that did not fit into one block.
  kFirstType = 2,
  kMiddleType = 3,
  kLastType = 4
};
static const int kMaxRecordType = kLastType;

static const int kBlockSize = 32768;

// Header is checksum (4 bytes), length (2 bytes), type (1 byte).
static const int kHeaderSize = 4 + 2 + 1;

}  // namespace log
}  // namespace orvane

#endif  // ORVANE_DB_LOG_FORMAT_H_
