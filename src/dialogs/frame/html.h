// Texts from outside placed into a page.
#pragma once

#include <string>
#include <string_view>

namespace zorv::dialogs {

// For element text and attribute values: &, ', <, > and " as entities.
std::string HtmlEscape(std::string_view text);

}  // namespace zorv::dialogs
