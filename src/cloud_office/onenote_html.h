// Where the pictures and attached files of a OneNote page sit in its HTML.
//
// The page is parsed as HTML5 (gumbo), so markup inside comments, scripts and
// attribute values is never taken for an element. The result gives each
// element's exact source text: the start tag of every img element, and every
// object element from its start tag through its end tag (an object without
// an end tag in the source is left out), each in document order, and the
// first title element with its end tag. Linear in
// the page; never fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillora::cloud_office::onenote_html {

struct PageElements {
  std::vector<std::string> images;   // "<img …>" as written
  std::vector<std::string> objects;  // "<object …>…</object>" as written
  std::string title;                 // the first "<title>…</title>" as written, or empty
  std::string title_inner;           // what stands between its tags
};

PageElements locate_page_elements(std::string_view html);

}  // namespace quillora::cloud_office::onenote_html
