// The event stream a tree stands for, in the one-event-per-line text form
// of the YAML test suite (+STR, +DOC ---, +MAP {}, =VAL :text, =ALI *a ...).
// Used by the conformance and differential tests and by the fuzz targets to
// compare trees; nothing in the product depends on it.
#pragma once

#include <string>

#include "yaml/node.h"

namespace velquora::yaml {

std::string ToEventText(const Tree& tree);

}  // namespace velquora::yaml
