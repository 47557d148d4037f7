#include "review/viewer_page.hpp"

namespace ostrel::viewer {

std::string_view render_viewer_ui_page() {
  // Generated at build time from viewer_page.html with its .css and .js inline.
  static constexpr std::string_view kPage =
#include "review/viewer_page_html.inc"
      ;
  return kPage;
}

}  // namespace ostrel::viewer
