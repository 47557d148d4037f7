// The viewer's one page: HTML with its style sheet and script inline, no external
// resource; everything dynamic comes from the JSON routes.
#pragma once

#include <string_view>

namespace ostrel::viewer {

// The page served at "/", the same text on every call.
std::string_view render_viewer_ui_page();

}  // namespace ostrel::viewer
