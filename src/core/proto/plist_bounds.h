#pragma once
// Shape checks on property-list bytes from outside, run before libplist sees them: libplist
// parses, copies and frees nested containers by recursion, so a deep or cyclic document from a
// peer would otherwise exhaust the stack or never finish.
#include <cstddef>
#include <string>

#include "rt/result.h"
#include "rt/stream.h"

namespace quorvex::plist {

// Containers nested inside one another (the root array or dictionary is level 1). Real replies
// nest under 8.
inline constexpr std::size_t kMaxNesting = 64;

// Refuses a document nested deeper than kMaxNesting; for the binary form also one whose object
// references point outside the object table or back to an enclosing container, or whose shared
// containers would expand to more objects than the document has bytes. Other malformations are
// left to the parser.
Result<void, std::string> check_bounds(Bytes data);

}  // namespace quorvex::plist
