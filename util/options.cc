/*
 * Starts Options with BytewiseComparator() and the default Env.
 */
#include "orvane/options.h"

#include "orvane/comparator.h"
#include "orvane/env.h"

namespace orvane {

Options::Options() : comparator(BytewiseComparator()), env(Env::Default()) {}

}  // namespace orvane
