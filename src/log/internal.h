// Internal to the logger: the hook its tests capture lines with.
#pragma once

#include <string>

namespace logging {

// Lines are appended to *sink instead of being written to the descriptor; nullptr returns to
// the descriptor.
void SetOutputSink(std::string* sink);

}  // namespace logging
