// Reading a JSON array of objects one element at a time, so that a large file of small values
// never becomes one large tree: the batch readers of the document and key imports.
#pragma once

#include <functional>
#include <string_view>

#include "wire/value.hpp"

namespace tessary::sources {

// Calls `each` with every element of the array `text` (blanks allowed around and between), in
// order, each parsed on its own. False when the text is not one array whose elements are all
// objects, when an element does not parse, or when `each` answers false.
bool for_each_json_array_object(std::string_view text, const std::function<bool(wire::Value&)>& each);

}  // namespace tessary::sources
