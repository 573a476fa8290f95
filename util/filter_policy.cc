/*
 * Gives the FilterPolicy interface its out-of-line destructor, which does nothing more.
 */
#include "orvane/filter_policy.h"

namespace orvane {

FilterPolicy::~FilterPolicy() = default;

}  // namespace orvane
