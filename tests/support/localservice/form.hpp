// Reading application/x-www-form-urlencoded bodies as the service does.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tamsio::support {

// Percent-decoding with '+' as a space. A '%' not followed by two hexadecimal digits stays as it is.
std::string FormDecode(std::string_view text);

// name=value pairs joined by '&'; a pair without '=' has an empty value; the first of repeated
// names wins.
std::map<std::string, std::string> ParseForm(std::string_view body);

}  // namespace tamsio::support
