/*
 * Turns numbers and raw bytes into printable text and reads decimal numbers back. The two Append
 * functions do the formatting, and the string-returning forms wrap them around an empty string.
 */
#include "util/logging.h"

#include <cstdio>
#include <limits>

#include "orvane/slice.h"

namespace orvane {

void AppendNumberTo(std::string* str, uint64_t num) {
  // The largest value has 20 digits, so 21 bytes with the NUL would do.
  char buf[30];
  std::snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(num));
  str->append(buf);
}

void AppendEscapedStringTo(std::string* str, const Slice& value) {
  for (size_t i = 0; i < value.size(); i++) {
    char c = value[i];
    if (c >= ' ' && c <= '~') {
      str->push_back(c);
    } else {
      char buf[10];
      // Without the mask a negative char would sign-extend: 0x80 would print as ffffff80 rather
      // than 80.
      std::snprintf(buf, sizeof(buf), "\\x%02x",
                    static_cast<unsigned int>(c) & 0xff);
      str->append(buf);
    }
  }
}

std::string NumberToString(uint64_t num) {
  std::string r;
  AppendNumberTo(&r, num);
  return r;
}

std::string EscapeString(const Slice& value) {
  std::string r;
  AppendEscapedStringTo(&r, value);
  return r;
}

bool ConsumeDecimalNumber(Slice* in, uint64_t* val) {
  constexpr uint64_t kMaxUint64 = std::numeric_limits<uint64_t>::max();
  // The maximum is 18446744073709551615, so this is '5'.
  constexpr char kLastDigitOfMaxUint64 =
      '0' + static_cast<char>(kMaxUint64 % 10);

  if (in->empty() || (*in)[0] < '0' || (*in)[0] > '9') {
    *val = 0;
    return false;
  }
  uint64_t value = 0;
  const uint8_t* start = reinterpret_cast<const uint8_t*>(in->data());
  const uint8_t* end = start + in->size();
  const uint8_t* current = start;
  for (; current != end; ++current) {
    const uint8_t ch = *current;
    if (ch < '0' || ch > '9') break;
    // Tested before multiplying, because the product would wrap. With value at 1844674407370955161
    // a next digit of '5' still fits and '6' does not. The early return leaves both *in and *val
    // untouched.
    if (value > kMaxUint64 / 10 ||
        (value == kMaxUint64 / 10 && ch > kLastDigitOfMaxUint64)) {
      return false;
    }
    value = (value * 10) + (ch - '0');
  }
  *val = value;
  const size_t digits_consumed = current - start;
  in->remove_prefix(digits_consumed);
  return true;
}

}  // namespace orvane
