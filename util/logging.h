// Text formatting helpers for diagnostics and file-name parsing.

#ifndef ORVANE_UTIL_LOGGING_H_
#define ORVANE_UTIL_LOGGING_H_

#include <cstdint>
#include <string>

namespace orvane {

class Slice;

// Appends the decimal form of num.
void AppendNumberTo(std::string* str, uint64_t num);

// Appends value with every byte outside ' '..'~' written as "\xNN".
void AppendEscapedStringTo(std::string* str, const Slice& value);

std::string NumberToString(uint64_t num);
std::string EscapeString(const Slice& value);

// Parses a leading decimal number from *in into *val and removes it from
// *in. False (nothing consumed) on a missing number or on overflow.
bool ConsumeDecimalNumber(Slice* in, uint64_t* val);

}  // namespace orvane

#endif  // ORVANE_UTIL_LOGGING_H_
