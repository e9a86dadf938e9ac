// Internals of the i18n module shared with its tests; no stability promise.
#pragma once

#include <cstdarg>
#include <string>

namespace i18n {

// Fills the printf format text from ap into a string with vsnprintf. When
// english is given and text's conversions differ from english's (another
// count, order or type), english is used instead. Empty on a failed conversion.
std::string vformat_checked(const char* text, const char* english, va_list ap);

} // namespace i18n
